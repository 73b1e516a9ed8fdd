#include "bridge/streams/stream_output.hpp"

#include <climits>
#include <random>

#include <fmt/format.h>

#include "bridge/streams/command_stdin.hpp"
#include "bridge/streams/stream_event.hpp"
#include "bridge/streams/stream_job.hpp"
#include "bridge/streams/stream_texts.hpp"
#include "platform/pipe_read.hpp"
#include "platform/poll_set.hpp"
#include "support/os_error.hpp"

namespace vaxo {

namespace {

using std::chrono::milliseconds;

// One output pipe with its decoder.
struct OutputReader {
  int fd;
  StreamEvent::Kind kind;
  Utf8StreamState decoder;
  bool done = false;
};

// Interrupted: a stop request or the deadline ended a wait for channel room.
enum class ReadResult { Partial, Full, DeliveryFailed, Interrupted };

// Consecutive reads of one pipe in one turn, at most.
constexpr int kReadBurst = 16;

// Reads once (at most 4096 bytes) and sends the text it completes, decoded
// and escaped straight into the event's JSON text. End of file and read
// errors both end the stream: the decoder is flushed (one U+FFFD for an
// unfinished character) and the stream is done. Full: the read filled the
// whole buffer.
ReadResult read_output(OutputReader& r, char* buf, std::string& json, Channel& on_event,
                       const SendInterrupt& interrupt) {
  const PipeRead got = read_pipe(r.fd, buf, kStreamReadSize);
  if (got.kind == PipeRead::Kind::Empty) return ReadResult::Partial;
  const bool full = got.size == kStreamReadSize;
  if (got.kind == PipeRead::Kind::Data) {
    if (!stream_output_event_json(r.kind, r.decoder, std::string_view(buf, got.size), json)) {
      return full ? ReadResult::Full : ReadResult::Partial;
    }
  } else {
    r.done = true;
    auto rest = flush_utf8_stream(r.decoder);
    if (!rest) return ReadResult::Partial;
    json = stream_event_json(StreamEvent{r.kind, std::move(*rest), 0});
  }
  // The channel keeps the text: the next event starts a new one.
  switch (on_event.send_interruptible(std::move(json), interrupt)) {
    case SendResult::Sent: break;
    case SendResult::Failed: return ReadResult::DeliveryFailed;
    case SendResult::Interrupted: return ReadResult::Interrupted;
  }
  return full ? ReadResult::Full : ReadResult::Partial;
}

int poll_timeout(std::optional<Deadline> deadline, bool tick) {
  long long ms = -1;
  if (deadline) {
    const auto left = *deadline - SteadyClock::now();
    ms = left.count() <= 0 ? 0 : std::chrono::ceil<milliseconds>(left).count();
    ms = std::min<long long>(ms, INT_MAX);
  }
  // Without a descriptor to wake on (no stop eventfd, no leader pidfd) the loop
  // looks again every 10 ms.
  if (tick) ms = ms < 0 ? 10 : std::min<long long>(ms, 10);
  return static_cast<int>(ms);
}

StreamOutcome outcome(StreamOutcome::Kind kind, int code = 0, std::string error = {}) {
  return StreamOutcome{kind, code, std::move(error)};
}

}  // namespace

std::optional<Deadline> stream_deadline(SteadyClock::time_point start, std::uint64_t timeout_ms) {
  using Rep = SteadyClock::duration::rep;
  constexpr Rep kTicksPerMs = std::chrono::duration_cast<SteadyClock::duration>(milliseconds(1)).count();
  const Rep room = SteadyClock::time_point::max().time_since_epoch().count() - start.time_since_epoch().count();
  if (timeout_ms > static_cast<std::uint64_t>(room / kTicksPerMs)) return std::nullopt;
  return start + SteadyClock::duration(static_cast<Rep>(timeout_ms) * kTicksPerMs);
}

StreamOutcome pump_stream_output(ProcessJob& job, JobPipes& pipes, const std::optional<std::string>& stdin_bytes,
                                 Channel& on_event, const StreamRegistration& registration,
                                 std::optional<Deadline> deadline) {
  const auto stop_requested = [&] { return registration.stop_reason().has_value(); };
  // Subscribed before the first look, so a request made in between still
  // wakes the poll below.
  auto stop_watch = registration.stop_cell().subscribe();
  // A stop asked for before streaming began is served on the first turn.
  if (stop_requested()) return outcome(StreamOutcome::Kind::StopRequested);
  if (!pipes.stdout_fd || !pipes.stderr_fd) {
    return outcome(StreamOutcome::Kind::Failed, 0, std::string(kFailedToCaptureOutput));
  }

  // A page that stops reading makes a send wait for room; a stop request or
  // the deadline ends that wait at once.
  const SendInterrupt interrupt{stop_requested, stop_watch ? stop_watch->fd() : -1, deadline};
  CommandStdinWriter stdin_writer(std::move(pipes.stdin_fd), stdin_bytes);
  OutputReader readers[2] = {{pipes.stdout_fd.get(), StreamEvent::Kind::Stdout, {}},
                             {pipes.stderr_fd.get(), StreamEvent::Kind::Stderr, {}}};
  char buf[kStreamReadSize];
  std::string json;
  // Each turn starts at a random activity so none starves the others.
  std::minstd_rand turn_order(static_cast<std::uint32_t>(
      SteadyClock::now().time_since_epoch().count() ^ reinterpret_cast<std::uintptr_t>(&registration)));

  // Once both pipes are done and the input is written, the leader's exit ends
  // the loop. The leader is watched all along: a job that was lost (its job
  // host ended) ends the loop at once, whatever holds the pipes.
  const auto io_done = [&] { return readers[0].done && readers[1].done && stdin_writer.done(); };
  std::optional<int> leader_exit;
  // A lost job is asked about first: its leader may have ended of the loss
  // (killed by whoever took the job over), which is no exit of its own.
  const auto look_at_leader = [&]() -> std::optional<StreamOutcome> {
    const LeaderStatus s = job.leader_status();
    if (std::optional<std::string> why = job.lost()) return outcome(StreamOutcome::Kind::Failed, 0, std::move(*why));
    if (s.kind == LeaderStatus::Kind::Exited) {
      leader_exit = s.exit_code;
      return std::nullopt;
    }
    if (s.kind == LeaderStatus::Kind::Failed) return outcome(StreamOutcome::Kind::Failed, 0, s.error);
    return std::nullopt;
  };

  for (;;) {
    enum Slot { kStop, kStdout, kStderr, kStdin, kLeader, kSlots };
    pollfd fds[kSlots];
    for (pollfd& p : fds) p = pollfd{-1, 0, 0};
    if (stop_watch) fds[kStop] = {stop_watch->fd(), POLLIN, 0};
    if (!readers[0].done) fds[kStdout] = {readers[0].fd, POLLIN, 0};
    if (!readers[1].done) fds[kStderr] = {readers[1].fd, POLLIN, 0};
    if (!stdin_writer.done()) fds[kStdin] = {stdin_writer.fd(), POLLOUT, 0};
    if (!leader_exit) fds[kLeader] = {job.leader_exit_fd(), POLLIN, 0};
    const bool tick = !stop_watch || (!leader_exit && io_done() && fds[kLeader].fd < 0);

    const Result<int, OsError> polled = poll_descriptors(fds, kSlots, poll_timeout(deadline, tick));
    if (!polled) return outcome(StreamOutcome::Kind::Failed, 0, os_error_text(polled.error().code));
    const int r = *polled;
    if (stop_watch && r > 0 && fds[kStop].revents) stop_watch->drain();
    // The stop request first: it wins over output or an exit ready in this turn.
    if (stop_requested()) return outcome(StreamOutcome::Kind::StopRequested);

    if (r > 0) {
      const unsigned first = turn_order() % 3;
      for (unsigned k = 0; k < 3; ++k) {
        switch ((first + k) % 3) {
          case 0:
            if (fds[kStdin].fd >= 0 && fds[kStdin].revents) {
              if (stdin_writer.write_some() == CommandStdinWriter::Step::Failed) {
                return outcome(StreamOutcome::Kind::Failed, 0, stdin_writer.error());
              }
            }
            break;
          case 1:
          case 2: {
            const Slot slot = (first + k) % 3 == 1 ? kStdout : kStderr;
            OutputReader& reader = readers[slot == kStdout ? 0 : 1];
            if (fds[slot].fd < 0 || !fds[slot].revents) break;
            // A pipe that filled a whole read likely holds more: read on (each
            // read still one event) without another poll, while no stop is asked.
            for (int burst = 0; burst < kReadBurst; ++burst) {
              const ReadResult got = read_output(reader, buf, json, on_event, interrupt);
              if (got == ReadResult::DeliveryFailed) return outcome(StreamOutcome::Kind::DeliveryFailed);
              if (got == ReadResult::Interrupted) {
                return outcome(stop_requested() ? StreamOutcome::Kind::StopRequested : StreamOutcome::Kind::TimedOut);
              }
              if (got != ReadResult::Full) break;
              if (stop_requested()) return outcome(StreamOutcome::Kind::StopRequested);
            }
            break;
          }
        }
      }
    }
    if (!leader_exit && ((r > 0 && fds[kLeader].revents) || io_done())) {
      if (auto done = look_at_leader()) return *done;
    }
    if (io_done() && leader_exit) return outcome(StreamOutcome::Kind::Exited, *leader_exit);
    if (deadline && SteadyClock::now() >= *deadline) return outcome(StreamOutcome::Kind::TimedOut);
  }
}

void drive_stream(std::unique_ptr<ProcessJob> job, JobPipes pipes, StreamRegistration registration,
                  Channel& on_event, std::optional<std::string> stdin_bytes, std::uint64_t timeout_ms,
                  const JobStopLimits& limits) {
  using namespace stream_status;
  registration.set_status(kStreaming);
  const std::optional<Deadline> deadline = stream_deadline(SteadyClock::now(), timeout_ms);
  const StreamOutcome out = pump_stream_output(*job, pipes, stdin_bytes, on_event, registration, deadline);
  stdin_bytes.reset();
  // Whatever did not end by itself is abandoned: unread output is discarded.
  // Our ends stay open (unread) until a stop has run, so the command dies of
  // the stop and not of a broken pipe.
  pipes.stdin_fd.reset();

  switch (out.kind) {
    case StreamOutcome::Kind::Exited:
      // The process ended by itself: nothing in its job is terminated.
      registration.set_status(kTerminalDelivery);
      send_stream_event(on_event, StreamEvent::exit(out.exit_code));
      registration.disarm_fence();
      break;

    case StreamOutcome::Kind::Failed: {
      registration.set_status(kOwnerCleanup);
      const StreamStopOutcome stop = stop_job_and_wait_leader(*job, limits);
      registration.set_status(kTerminalDelivery);
      send_stream_event(on_event, StreamEvent::error(stream_texts::process_error(out.error)));
      if (stop.confirmed()) {
        registration.disarm_fence();
      } else {
        registration.arm_fence(StreamFence::with_origin(FenceOrigin::OwnerProcessError));
      }
      break;
    }

    case StreamOutcome::Kind::TimedOut: {
      registration.set_status(kOwnerCleanup);
      const StreamStopOutcome stop = stop_job_and_wait_leader(*job, limits);
      std::optional<LeaderHandleState> leader_state;
      if (stop.tree_confirmed && stop.leader == LeaderWaitEnd::TimedOut) leader_state = probe_leader_handle(*job);
      registration.set_status(kTerminalDelivery);
      send_stream_event(on_event, StreamEvent::error(stream_texts::timed_out(timeout_ms)));
      if (stop.confirmed()) {
        registration.disarm_fence();
      } else {
        StreamFence fence = StreamFence::with_origin(FenceOrigin::OwnerTimeout);
        fence.cleanup_failure = stop.cleanup_failure();
        fence.leader_handle_state = leader_state;
        registration.arm_fence(fence);
      }
      break;
    }

    case StreamOutcome::Kind::StopRequested: {
      const StreamStopReport report = stop_job_and_wait_leader_with_phase(*job, &registration.status(), limits);
      registration.set_status(kTerminalDelivery);
      // A leader that exited gives its exit even when the tree was not
      // confirmed empty; the fence records that all the same.
      send_stream_event(on_event, report.leader_exited ? StreamEvent::exit(report.exit_code)
                                                       : StreamEvent::error(std::string(kStreamStopUnconfirmedText)));
      if (report.fence) {
        StreamFence fence = *report.fence;
        fence.stop_reason = registration.stop_reason();
        registration.arm_fence(fence);
      } else {
        registration.disarm_fence();
      }
      break;
    }

    case StreamOutcome::Kind::DeliveryFailed: {
      registration.set_status(kOwnerCleanup);
      const StreamStopReport report = stop_job_and_wait_leader_with_phase(*job, nullptr, limits);
      registration.set_status(kTerminalDelivery);
      // The channel is broken: nothing more is sent.
      if (report.fence) {
        registration.arm_fence(StreamFence::with_origin(FenceOrigin::OwnerDeliveryFailed));
      } else {
        registration.disarm_fence();
      }
      break;
    }
  }

  pipes = JobPipes{};
  registration.release();
  job.reset();  // reaps the leader
}

}  // namespace vaxo
