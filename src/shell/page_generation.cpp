/*
 * Turns page loads and web process ends of the main window into new page generations, which ask
 * the old page's streamed commands to stop.
 */
#include "shell/page_generation.hpp"

#include "framework/app_config.hpp"
#include "support/logger.hpp"

namespace vaxo {

void on_page_load(StreamLifecycle* lifecycle, std::string_view label, bool started) {
  // Reacting only to the start opens one generation per load, not a second when it finishes.
  if (label != kMainWindowLabel || !started || !lifecycle) return;
  auto change = lifecycle->begin_page_generation(StopReason::DocumentInvalidation);
  log::info(kLogTarget, "Desktop page generation {} after {}; stopping {} streamed command(s) from the previous page",
            change.generation, "main page load", change.stopping.size());
}

void on_web_process_ended(StreamLifecycle* lifecycle, std::string_view label) {
  if (label != "main" || !lifecycle) return;
  // A reload that follows opens another generation through on_page_load.
  auto change = lifecycle->begin_page_generation(StopReason::DocumentInvalidation);
  log::info(kLogTarget, "Desktop page generation {} after {}; stopping {} streamed command(s) from the previous page",
            change.generation, "the web process ended", change.stopping.size());
}

}  // namespace vaxo
