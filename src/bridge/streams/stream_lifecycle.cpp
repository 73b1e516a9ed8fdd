/*
 * Keeps the registry of streamed commands behind one lock and passes signals both ways between a
 * command's owner and whoever wants it stopped. Stop requests travel through the entry's stop
 * cell, outcomes come back through its state cell, and waits on those outcomes happen after the
 * lock is dropped. Releasing a registration ties this together: it erases the entry, records an
 * armed fence, marks the update gate and then publishes the outcome, so admission and cancel can
 * look at the registry again once a wait ends.
 */
#include "bridge/streams/stream_lifecycle.hpp"

#include <atomic>
#include <map>
#include <set>
#include <utility>

#include "support/poison_mutex.hpp"

namespace vaxo {

namespace detail {

struct StreamEntry {
  StreamStopCell stop;
  StreamStateCell state;
  StreamStatusRef status;
  // Tells registrations under the same identifier apart: registering again replaces the entry, so
  // the identifier alone does not prove that an entry belongs to a given owner.
  std::uint64_t registration_number = 0;
  std::uint64_t page_generation = 0;
};

// Only ever touched with the lifecycle lock held. A poisoned lock is used as it
// is: every step here leaves the state consistent.
struct StreamLifecycleState {
  std::optional<StreamFence> fence;  // first unconfirmed stop; never cleared or replaced
  std::map<std::string, StreamEntry, std::less<>> streams;
  std::set<std::string, std::less<>> cancelled;  // only grows
  std::uint64_t page_generation = 0;
  std::uint64_t registration_counter = 0;
};

struct StreamLifecycleCore {
  StreamLifecycleCore(DesktopUpdateGate& g, StreamLifecycleTimings t) : gate(g), timings(t) {}
  DesktopUpdateGate& gate;
  const StreamLifecycleTimings timings;
  PoisonMutex<StreamLifecycleState> state;
  // The state's page generation, stored under the lock as it advances and
  // read without it: a read must not wait for an admission's spawn.
  std::atomic<std::uint64_t> page_generation{0};
};

}  // namespace detail

using detail::StreamEntry;
using detail::StreamLifecycleCore;
using detail::StreamLifecycleState;

// The stop bit must be tested first, because the two pending bits share the values 1 and 2 with
// kStreaming and kOwnerCleanup. So 1 alone means streaming, while 9 (8 + 1) means the tree is
// pending and 10 (8 + 2) the leader; 8 alone means both halves have ended.
OwnerPhase owner_phase_from_status(std::uint8_t status) {
  using namespace stream_status;
  if (status & kStopSequence) {
    const bool tree = status & kTreePending;
    const bool leader = status & kLeaderPending;
    if (tree && leader) return OwnerPhase::StopCleanupTreeAndLeaderPending;
    if (tree) return OwnerPhase::StopCleanupTreePending;
    if (leader) return OwnerPhase::StopCleanupLeaderPending;
    return OwnerPhase::TerminalDelivery;
  }
  switch (status) {
    case kRegistered: return OwnerPhase::OwnerPending;
    case kStreaming: return OwnerPhase::OwnerStreaming;
    case kOwnerCleanup: return OwnerPhase::OwnerCleanup;
    default: return OwnerPhase::TerminalDelivery;
  }
}

void request_stream_stop(StreamStopCell& cell, StopReason reason) {
  cell.modify([&](std::optional<StopReason>& held) {
    if (!held) held = reason;
  });
}

// The cells are awaited one after another against the same absolute deadline, so more cells do not
// lengthen the allowance. An unconfirmed cell does not end the loop: the rest must settle too, and
// a deadline passing on a later cell yields DeadlinePassed even though an earlier one was
// unconfirmed.
StreamsStopped wait_streams_stopped(const std::vector<StreamStateCell>& cells, std::optional<Deadline> deadline) {
  bool all_confirmed = true;
  const auto settled = [](StreamStopState s) { return s != StreamStopState::Running; };
  for (const StreamStateCell& cell : cells) {
    std::optional<StreamStopState> state;
    if (deadline) {
      state = cell.wait_until(settled, *deadline);
      if (!state) return StreamsStopped::DeadlinePassed;
    } else {
      // Unbounded: wait in long slices so no clock arithmetic can overflow.
      while (!(state = cell.wait_until(settled, SteadyClock::now() + std::chrono::hours(1)))) {
      }
    }
    all_confirmed = all_confirmed && *state == StreamStopState::Confirmed;
  }
  return all_confirmed ? StreamsStopped::Confirmed : StreamsStopped::Unconfirmed;
}

// --- StreamRegistration ---

StreamRegistration::StreamRegistration(std::shared_ptr<StreamLifecycleCore> core, std::string command_id,
                                       std::uint64_t registration_number, StreamStopCell stop, StreamStateCell state,
                                       StreamStatusRef status)
    : core_(std::move(core)),
      command_id_(std::move(command_id)),
      registration_number_(registration_number),
      pending_fence_(StreamFence::with_origin(FenceOrigin::OwnerOutcomeMissing)),
      stop_(std::move(stop)),
      state_(std::move(state)),
      status_(std::move(status)) {}

// Exchanging core_ for null is what makes the source count as released, so its destructor does
// nothing. The pending fence is exchanged as well, since moving from an optional would leave the
// source engaged.
StreamRegistration::StreamRegistration(StreamRegistration&& o) noexcept
    : core_(std::exchange(o.core_, nullptr)),
      command_id_(std::move(o.command_id_)),
      registration_number_(o.registration_number_),
      pending_fence_(std::exchange(o.pending_fence_, std::nullopt)),
      stop_(o.stop_),
      state_(o.state_),
      status_(o.status_) {}

StreamRegistration& StreamRegistration::operator=(StreamRegistration&& o) noexcept {
  if (this != &o) {
    // Settles the registration held so far before it is overwritten; otherwise its entry would
    // stay and its waiters would never see an outcome. This takes the lifecycle lock, so assign
    // over a live registration only without that lock.
    release();
    core_ = std::exchange(o.core_, nullptr);
    command_id_ = std::move(o.command_id_);
    registration_number_ = o.registration_number_;
    pending_fence_ = std::exchange(o.pending_fence_, std::nullopt);
    stop_ = o.stop_;
    state_ = o.state_;
    status_ = o.status_;
  }
  return *this;
}

StreamRegistration::~StreamRegistration() { release(); }

void StreamRegistration::release() {
  if (!core_) return;
  std::shared_ptr<StreamLifecycleCore> core = std::exchange(core_, nullptr);
  const bool armed = pending_fence_.has_value();
  {
    auto s = core->state.lock();
    auto it = s->streams.find(command_id_);
    // Erases the entry only if the numbers match: when registration 3 was replaced by 7 under the
    // same identifier, releasing 3 leaves the entry of 7 alone.
    if (it != s->streams.end() && it->second.registration_number == registration_number_) s->streams.erase(it);
    if (armed && !s->fence) s->fence = *pending_fence_;
  }
  // The gate's lock is never taken with the lifecycle lock held.
  if (armed) core->gate.mark_stop_unconfirmed();
  // Published last, so a waiter woken by this finds the entry gone, an armed fence recorded and
  // the gate marked.
  state_.set(armed ? StreamStopState::Unconfirmed : StreamStopState::Confirmed);
}

// --- StreamLifecycle ---

StreamLifecycle::StreamLifecycle(DesktopUpdateGate& gate, StreamLifecycleTimings timings)
    : core_(std::make_shared<StreamLifecycleCore>(gate, timings)) {}

const StreamLifecycleTimings& StreamLifecycle::timings() const { return core_->timings; }

std::uint64_t StreamLifecycle::page_generation() { return core_->page_generation.load(); }

std::optional<StreamFence> StreamLifecycle::fence() { return core_->state.lock()->fence; }

bool StreamLifecycle::is_cancelled(std::string_view command_id) {
  auto s = core_->state.lock();
  return s->cancelled.find(command_id) != s->cancelled.end();
}

bool StreamLifecycle::is_running(std::string_view command_id) {
  auto s = core_->state.lock();
  return s->streams.find(command_id) != s->streams.end();
}

namespace {
// Needs the lifecycle lock held by the caller. The comparison is strict, so with generation 5 a
// command registered under 4 is collected and one under 5 is not.
std::vector<StreamStateCell> cells_before(const StreamLifecycleState& s, std::uint64_t generation) {
  std::vector<StreamStateCell> cells;
  for (const auto& [id, entry] : s.streams) {
    if (entry.page_generation < generation) cells.push_back(entry.state);
  }
  return cells;
}
}  // namespace

std::vector<StreamStateCell> StreamLifecycle::streams_before(std::uint64_t generation) {
  return cells_before(*core_->state.lock(), generation);
}

bool StreamLifecycle::record_fence_if_none(const StreamFence& fence) {
  auto s = core_->state.lock();
  if (s->fence) return false;
  s->fence = fence;
  return true;
}

StreamRegistration StreamLifecycle::make_registration(const std::shared_ptr<StreamLifecycleCore>& core,
                                                      StreamLifecycleState& s, std::string command_id) {
  const std::uint64_t number = ++s.registration_counter;
  StreamStopCell stop(std::nullopt);
  StreamStateCell state(StreamStopState::Running);
  auto status = std::make_shared<StreamStatus>(stream_status::kRegistered);
  s.streams.insert_or_assign(command_id, StreamEntry{stop, state, status, number, s.page_generation});
  return StreamRegistration(core, std::move(command_id), number, std::move(stop), std::move(state),
                            std::move(status));
}

StreamRegistration StreamLifecycle::register_stream(std::string command_id) {
  auto s = core_->state.lock();
  return make_registration(core_, *s, std::move(command_id));
}

StreamAdmission StreamLifecycle::admit_stream_command(const std::string& command_id, std::uint64_t decode_generation,
                                                      const std::function<StreamSpawnResult()>& spawn) {
  const Deadline deadline = SteadyClock::now() + core_->timings.earlier_page_wait;
  const auto refused = [](std::string_view text) {
    return StreamAdmission{StreamAdmission::Kind::Refused, std::string(text), std::nullopt};
  };
  for (;;) {
    std::vector<StreamStateCell> earlier;
    bool mark_gate = false;
    std::optional<StreamAdmission> decided;
    {
      auto s = core_->state.lock();
      if (s->cancelled.find(command_id) != s->cancelled.end()) {
        return StreamAdmission{StreamAdmission::Kind::CancelledBeforeStart, {}, std::nullopt};
      }
      if (s->page_generation != decode_generation) return refused(kStreamPageReplacedText);
      if (s->fence) return refused(kStreamFenceText);
      earlier = cells_before(*s, decode_generation);
      if (earlier.empty()) {
        if (s->streams.find(command_id) != s->streams.end()) return refused(kStreamAlreadyRunningText);
        StreamSpawnResult spawned = spawn();
        switch (spawned.kind) {
          case StreamSpawnResult::Kind::Failed: return refused(spawned.failure_text);
          case StreamSpawnResult::Kind::Started:
            // The registration is moved into the result while the lock is held. The emptied
            // temporary has no core, so its destructor returns before it would take the lock a
            // second time.
            return StreamAdmission{StreamAdmission::Kind::Started, {}, make_registration(core_, *s, command_id)};
          case StreamSpawnResult::Kind::OutsideStopControl:
            if (spawned.unexpected_resume) {
              // Recorded in the same hold of the lock as the registration, so the next admission
              // already sees the fence, and it stays even if this owner later disarms its own.
              if (!s->fence) s->fence = StreamFence::with_origin(FenceOrigin::OwnerProcessError);
              mark_gate = true;
            }
            decided = StreamAdmission{StreamAdmission::Kind::OutsideStopControl, {},
                                      make_registration(core_, *s, command_id)};
            break;
        }
      }
    }
    if (decided) {
      if (mark_gate) core_->gate.mark_stop_unconfirmed();
      return std::move(*decided);
    }
    // Reached only with earlier commands still registered. Because a release erases the entry
    // before it publishes, the next round no longer finds the ones that settled.
    switch (wait_streams_stopped(earlier, deadline)) {
      case StreamsStopped::Confirmed: continue;  // every check is made again
      case StreamsStopped::Unconfirmed: return refused(kStreamFenceText);
      case StreamsStopped::DeadlinePassed: return refused(kStreamEarlierPageStoppingText);
    }
  }
}

PageGenerationChange StreamLifecycle::begin_page_generation(StopReason reason) {
  PageGenerationChange change;
  auto s = core_->state.lock();
  change.generation = ++s->page_generation;
  core_->page_generation.store(change.generation);
  for (auto& [id, entry] : s->streams) {
    // Moving from 4 to 5 makes the commands registered under 4 or below match. One still stopping
    // since an earlier change is asked again and returned again, but keeps its first reason.
    if (entry.page_generation < change.generation) {
      request_stream_stop(entry.stop, reason);
      change.stopping.push_back(entry.state);
    }
  }
  return change;
}

bool StreamLifecycle::cancel_stream_command(const std::string& command_id) {
  std::optional<StreamStateCell> cell;
  std::uint64_t number = 0;
  {
    auto s = core_->state.lock();
    // Remembered and looked up in one hold of the lock: a command admitted earlier is found below,
    // and a later admission finds the identifier cancelled.
    s->cancelled.insert(command_id);
    auto it = s->streams.find(command_id);
    if (it != s->streams.end()) {
      request_stream_stop(it->second.stop, StopReason::CancelIpc);
      cell = it->second.state;
      number = it->second.registration_number;
    }
  }
  if (!cell) return true;

  switch (wait_streams_stopped({*cell}, SteadyClock::now() + core_->timings.cancel_wait)) {
    case StreamsStopped::Confirmed: return true;
    case StreamsStopped::Unconfirmed: return false;  // the owner's release recorded the fence
    case StreamsStopped::DeadlinePassed: break;
  }
  {
    auto s = core_->state.lock();
    if (!s->fence) {
      // Stays Released when the owner let go between the deadline and this lock, or when the entry
      // now carries another registration's number. Otherwise the status byte decides: 10, for
      // example, records StopCleanupLeaderPending.
      OwnerPhase phase = OwnerPhase::Released;
      auto it = s->streams.find(command_id);
      if (it != s->streams.end() && it->second.registration_number == number) {
        phase = owner_phase_from_status(it->second.status->load());
      }
      StreamFence fence = StreamFence::with_origin(FenceOrigin::CancelWaitTimeout);
      fence.owner_phase = phase;
      s->fence = fence;
    }
  }
  // Runs whether or not the fence above was newly recorded, and only after unlocking.
  core_->gate.mark_stop_unconfirmed();
  return false;
}

}  // namespace vaxo
