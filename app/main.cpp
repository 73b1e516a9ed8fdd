// The executable: answer the arguments that open no window, install the
// logger from the environment, then hand over to the library.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/self_process.hpp"
#include "shell/command_line.hpp"
#include "shell/run.hpp"
#include "support/logger.hpp"

int main() {
  if (auto status = vaxo::run_without_window(vaxo::own_arguments(), std::cout)) {
    std::cout.flush();
    return *status;
  }
  if (!vaxo::log::install_from_environment()) {
    std::fputs("a logger is already installed\n", stderr);
    return EXIT_FAILURE;
  }
  vaxo::run();
}
