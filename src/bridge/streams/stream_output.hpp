#pragma once
// Streaming a started command: its standard input goes in, its stdout and
// stderr go out to the page as StreamEvent messages, until it ends one way.
//
// One poll() loop per command watches the stop request (an eventfd subscribed
// to the registration's stop cell), stdout, stderr, the standard-input pipe and
// the leader's exit descriptor (until its exit is known), with the command's
// deadline as the timeout. A job that was lost meanwhile (ProcessJob::lost)
// ends the loop as a failure, whatever still holds its pipes. The stop request is looked at first on every turn, so a pending
// stop wins over output or an exit ready in the same turn. Each read takes at
// most 4096 bytes and each read that completes text becomes one event at once.
//
// End paths (status byte / stop sequence / last event / fence when unconfirmed):
//   exited        3 / none, the job is not terminated / exit with the code / never
//   failed        2, 3 / tree and leader / error "Process error: {}" / "owner_process_error"
//   time-out      2, 3 / tree and leader / error "Command timed out after {}ms" /
//                 "owner_timeout" with the cleanup failure (and the probed leader
//                 state when only the leader wait timed out)
//   stop request  11.., 3 / with phase / exit with the leader's code, else error
//                 "Desktop could not confirm the command stopped" /
//                 "owner_stop_requested" with the stop reason and cleanup failure
//   delivery      2, 3 / with phase, status byte untouched / none /
//   failed        "owner_delivery_failed"
// Then the registration is released (recording an armed fence) and the job is
// closed, which reaps its leader.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/streams/stream_lifecycle.hpp"
#include "bridge/streams/stream_texts.hpp"
#include "framework/channel.hpp"
#include "platform/process_jobs/process_job.hpp"
#include "support/utf8_stream.hpp"
#include "support/watch.hpp"

namespace vaxo {

inline constexpr std::size_t kStreamReadSize = 4096;

// How the output loop ended.
struct StreamOutcome {
  enum class Kind {
    Exited,          // both pipes reached end of file and the leader exited
    Failed,          // writing stdin or waiting for the leader failed, or the job was lost: `error`
    DeliveryFailed,  // an event could not be delivered
    StopRequested,   // the registration's stop cell holds a reason
    TimedOut,        // the deadline passed first
  };
  Kind kind = Kind::Exited;
  int exit_code = 0;
  std::string error;
};

// The deadline `timeout_ms` after `start`; none when it is too far for the
// clock to hold (no deadline rather than an overflow).
std::optional<Deadline> stream_deadline(SteadyClock::time_point start, std::uint64_t timeout_ms);

// The output loop. Reads both pipes to end of file and writes the standard
// input, then waits for the leader; returns early on a stop request, at the
// deadline, when an event cannot be delivered or when I/O fails. The pipes are
// left open (drive_stream closes them on its end path).
StreamOutcome pump_stream_output(ProcessJob& job, JobPipes& pipes, const std::optional<std::string>& stdin_bytes,
                                 Channel& on_event, const StreamRegistration& registration,
                                 std::optional<Deadline> deadline);

// Streams a started command to its end, takes exactly one end path, and
// releases the registration and the job. The page learns the outcome from the
// last event.
void drive_stream(std::unique_ptr<ProcessJob> job, JobPipes pipes, StreamRegistration registration,
                  Channel& on_event, std::optional<std::string> stdin_bytes, std::uint64_t timeout_ms,
                  const JobStopLimits& limits = {});

}  // namespace vaxo
