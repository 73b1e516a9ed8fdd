#include "shell/run.hpp"

#include <cstdlib>

#include "support/logger.hpp"

namespace vaxo {

void run() {
  log::info(kLogTarget, "Orvane Dazorari {} starting", VAXO_VERSION);
  std::exit(0);
}

}  // namespace vaxo
