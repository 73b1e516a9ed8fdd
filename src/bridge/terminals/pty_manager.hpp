#pragma once
// Terminal sessions: the table of open sessions, and the two threads that
// serve each one (an exit watcher that owns the process and removes the
// session when it has ended, and an output reader).
//
// Locks nest only in this order: the PtyManager lock, then the update gate's
// lock (inside the slot request, released before it returns), then the
// sessions lock. The exit watchers take only the sessions lock, so they can
// remove their entries while a caller holds the PtyManager lock; a removed
// session is destroyed after the sessions lock is released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "bridge/update_gate.hpp"
#include "framework/channel.hpp"
#include "platform/terminals/pty.hpp"
#include "support/poison_mutex.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

// Raised to end a session; never lowered. Its eventfd becomes readable when
// it is raised, so a reader waiting for output, a writer waiting for room and
// the watcher waiting for the process all wake at once. The identity of the
// shared flag tells one registration of a session id from a later one.
class PtyKillFlag {
 public:
  // Fails only when no eventfd can be had (the OS error text).
  static Result<std::shared_ptr<PtyKillFlag>> create();
  void raise();
  bool raised() const { return raised_.load(); }
  int fd() const { return event_.get(); }

 private:
  explicit PtyKillFlag(UniqueFd event) : event_(std::move(event)) {}
  std::atomic<bool> raised_{false};
  UniqueFd event_;
};

using PtyKillFlagRef = std::shared_ptr<PtyKillFlag>;
using PtyWriterRef = std::shared_ptr<PoisonMutex<PtyWriter>>;
// A session's delivery lock around "closed": every send on its onData channel
// happens under it, and the exit notice closes it.
using PtyDeliveryRef = std::shared_ptr<PoisonMutex<bool>>;

// One open session, owned by the table.
struct PtySession {
  PtySession(UpdateOperationGuard slot, PtyMaster pty_master, PtyWriterRef pty_writer, PtyKillFlagRef flag);
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  // Releases the update slot first, then closes the master (the reader then
  // sees the end of output), then drops the writer and kill-flag handles.
  ~PtySession();

  std::optional<UpdateOperationGuard> update_slot;
  std::optional<PtyMaster> master;
  PtyWriterRef writer;
  PtyKillFlagRef kill_flag;
};

using PtySessionMap = std::unordered_map<std::string, PtySession>;
using PtySessionsRef = std::shared_ptr<PoisonMutex<PtySessionMap>>;

// Managed state: a mutex around the single field `sessions`, a shared handle
// to the sessions lock and table.
class PtyManager {
 public:
  static constexpr std::string_view kStateTypeName = "vaxo_security_desktop_lib::PtyManager";

  struct Fields {
    PtySessionsRef sessions;
  };
  using Guard = PoisonMutex<Fields>::Guard;

  PtyManager();
  Guard lock() { return fields_.lock(); }

 private:
  PoisonMutex<Fields> fields_;
};

// "Lock poisoned: poisoned lock: another task failed inside".
std::string pty_lock_poisoned_error();

// The warning a session's reader logs when a read fails (errno `os_errno`):
// "PTY reader failed: {}" with the description of the error's kind.
std::string pty_reader_failure_text(int os_errno);

// Deadlines of a session's end; tests shorten them.
struct PtySessionTimings {
  // How long the watcher waits for the reader after removing the entry.
  std::chrono::milliseconds reader_grace{2000};
  // Terminating the session's job on a kill.
  JobStopLimits stop;
};

// The exit notice: a JSON string whose content is the compact JSON object
// {"exitCode":…,"sessionId":…,"type":"exit"}.
std::string pty_exit_message(std::int32_t exit_code, std::string_view session_id);

// The exit code a session reports: the status of a normal exit; 1 for a
// process ended by the session's own kill; 128 + the signal for a process
// killed by any other signal.
std::int32_t pty_exit_code(const PtyExitStatus& status, bool killed_by_us);

// Sends one output chunk (as a JSON string) under the delivery lock. False
// when the session's notice was already sent or the send failed; a failed send
// raises the kill flag, which ends the session.
bool send_pty_output(PoisonMutex<bool>& delivery, Channel& channel, PtyKillFlag& kill_flag, std::string_view text);

// Everything a reader thread owns.
struct PtyReaderArgs {
  PtyDeliveryRef delivery;
  ChannelRef channel;
  PtyKillFlagRef kill_flag;
  PtyReader reader;
  std::future<bool> start;    // true: serve the session; false or broken: end at once
  std::promise<void> finished;  // set after the reader's descriptor is closed
};

// Everything an exit watcher owns.
struct PtyWatcherArgs {
  std::string session_id;
  PtyChild child;
  ChannelRef channel;
  PtyKillFlagRef kill_flag;
  PtySessionsRef sessions;
  PtyDeliveryRef delivery;
  std::future<std::thread> start;  // the reader's thread; broken: the session never began
  std::future<void> reader_finished;
  PtySessionTimings timings;
};

void pty_reader_loop(PtyReaderArgs args);
void pty_exit_watcher(PtyWatcherArgs args);

// Both threads of a new session, started but held until begin(): a session
// whose threads cannot both start is never entered in the table. Dropped
// without begin(), the threads end and the child is killed.
class PtySessionLaunch {
 public:
  struct Parts {
    std::string session_id;
    PtyReader reader;
    PtyChild child;
    ChannelRef channel;
    PtyKillFlagRef kill_flag;
    PtySessionsRef sessions;
    PtySessionTimings timings;
  };
  // Error: the reason a thread could not be started.
  static Result<std::unique_ptr<PtySessionLaunch>> start(Parts parts);
  PtySessionLaunch(const PtySessionLaunch&) = delete;
  PtySessionLaunch& operator=(const PtySessionLaunch&) = delete;
  ~PtySessionLaunch();
  void begin();

 private:
  PtySessionLaunch() = default;
  std::promise<bool> reader_start_;
  std::promise<std::thread> watcher_start_;
  std::thread reader_;
  bool begun_ = false;
};

// Raises the kill flag of `session_id` when it is in the table; an id not in
// the table is not an error. Error: the sessions lock is poisoned.
Status raise_pty_kill_flag(const PtySessionsRef& sessions, std::string_view session_id);

// At exit, with the PtyManager lock held: raises every session's kill flag and
// waits (looking every 10 ms) up to `deadline` for the watchers to empty the
// table. A poisoned sessions lock ends the step.
void stop_all_pty_sessions(PtyManager::Fields& manager,
                           std::chrono::milliseconds deadline = std::chrono::milliseconds(2000));

}  // namespace vaxo
