// The executable: answer the arguments that open no window, install the
// logger from the environment, then hand over to the library.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/descriptor_limit.hpp"
#include "platform/process_jobs/host_process.hpp"
#include "platform/self_process.hpp"
#include "shell/command_line.hpp"
#include "shell/run.hpp"
#include "support/logger.hpp"

int main() {
  // Terminals and commands are bounded by the program's own reserve of
  // descriptors, not by the customary soft limit; its children get that back.
  vaxo::raise_descriptor_limit();
  vaxo::run_job_host_if_asked();  // the process jobs' host is this executable, started again
  vaxo::collect_inherited_children();  // after a restart: the earlier image's job host
  if (auto status = vaxo::run_without_window(vaxo::own_arguments(), std::cout, std::cerr)) {
    std::cout.flush();
    return *status;
  }
  if (!vaxo::log::install_from_environment()) {
    std::fputs("a logger is already installed\n", stderr);
    return EXIT_FAILURE;
  }
  vaxo::run();
}
