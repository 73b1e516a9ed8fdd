#include "shell/lifecycle/exit_sequence.hpp"

#include "bridge/streams/stream_lifecycle.hpp"
#include "bridge/terminals/pty_manager.hpp"
#include "platform/process_jobs/job_host.hpp"
#include "shell/lifecycle/keep_awake.hpp"
#include "shell/lifecycle/lifecycle_diagnostics.hpp"
#include "support/logger.hpp"

namespace vaxo {

void run_exit_sequence(const ManagedStates& states, const ExitTimings& timings) {
  // 1. Ask every streamed command to stop; later registrations are refused.
  std::vector<StreamStateCell> stopping;
  auto lifecycle = states.try_state<StreamLifecycle>();
  if (lifecycle) stopping = lifecycle->begin_page_generation(StopReason::ApplicationExit).stopping;


  // 2. Terminal sessions: raise every kill flag, wait for the table to empty.
  //    The manager's lock is held throughout, so no session starts meanwhile.
  if (auto pty = states.try_state<PtyManager>()) {
    auto fields = pty->lock();
    if (!fields.poisoned()) stop_all_pty_sessions(*fields, timings.terminals);
  }

  // 3. Wait for the streams, counted from the end of step 2.
  if (lifecycle) {
    auto outcome = wait_streams_stopped(stopping, SteadyClock::now() + timings.streams);
    if (outcome != StreamsStopped::Confirmed) {
      log::warn(kLogTarget, "Desktop could not confirm streamed commands stopped before exit");
    }
  }

  // The stopped jobs' groups are gone with their jobs; what is left empty goes now.
  remove_empty_job_groups();

  // 4. Keep-awake gives back what it holds before it acknowledges.
  if (auto keep_awake = states.try_state<KeepAwake>()) release_keep_awake_at_exit(*keep_awake, timings.keep_awake);

  // 5. The receipt now says this launch ended cleanly.
  if (auto diagnostics = states.try_state<LifecycleDiagnostics>()) record_clean_exit(*diagnostics);
}

}  // namespace vaxo
