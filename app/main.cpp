// The executable: install the logger from the environment, then hand over to the library.
#include <cstdio>
#include <cstdlib>

#include "shell/run.hpp"
#include "support/logger.hpp"

int main() {
  if (!vaxo::log::install_from_environment()) {
    std::fputs("a logger is already installed\n", stderr);
    return EXIT_FAILURE;
  }
  vaxo::run();
}
