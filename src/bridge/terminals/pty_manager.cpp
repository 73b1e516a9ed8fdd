#include "bridge/terminals/pty_manager.hpp"

#include <signal.h>

#include <system_error>
#include <vector>

#include "bridge/terminals/terminal_texts.hpp"
#include "platform/exit_code.hpp"
#include "platform/wake_event.hpp"
#include "support/json.hpp"
#include "support/logger.hpp"
#include "support/os_error.hpp"
#include "support/utf8_json.hpp"
#include "support/utf8_stream.hpp"

namespace vaxo {

namespace {

constexpr std::size_t kReadBlock = 4096;
constexpr auto kTablePoll = std::chrono::milliseconds(10);

// Sends one chunk, already written as a JSON string, under the delivery lock.
bool send_pty_json(PoisonMutex<bool>& delivery, Channel& channel, PtyKillFlag& kill_flag, std::string json) {
  auto closed = delivery.lock();  // a poisoned delivery lock is used like a healthy one
  if (*closed) return false;
  if (channel.send(std::move(json))) return true;
  kill_flag.raise();
  return false;
}

// Reads and forwards output until the end, a failed delivery, a read error or
// the kill flag. Each read is decoded and escaped in one pass straight into
// the JSON string the channel takes.
void serve_output(PtyReader& reader, PoisonMutex<bool>& delivery, Channel& channel, PtyKillFlag& kill_flag) {
  char buffer[kReadBlock];
  Utf8StreamState decoder;
  std::string json;
  while (!kill_flag.raised()) {
    const PtyRead r = reader.read(buffer, sizeof buffer, kill_flag.fd());
    switch (r.kind) {
      case PtyRead::Kind::Stopped:
        break;  // the flag is up: the loop ends without flushing
      case PtyRead::Kind::End:
        if (std::optional<std::string> tail = flush_utf8_stream(decoder)) {
          send_pty_output(delivery, channel, kill_flag, *tail);
        }
        return;
      case PtyRead::Kind::Data:
        json.reserve(r.size + r.size / 8 + 160);
        json.assign(1, '"');
        if (decode_utf8_stream_chunk_json_into(decoder, std::string_view(buffer, r.size), json)) {
          json.push_back('"');
          if (!send_pty_json(delivery, channel, kill_flag, std::move(json))) return;
        }
        break;
      case PtyRead::Kind::Failed:
        log::warn(kLogTargetPty, "{}", pty_reader_failure_text(r.error));
        kill_flag.raise();
        return;
    }
  }
}

// Removes the watcher's own entry (the one holding its very kill flag) and
// destroys it after the sessions lock is released. A poisoned lock leaves the
// table as it is.
void remove_own_entry(const PtySessionsRef& sessions, const std::string& session_id, const PtyKillFlagRef& flag) {
  PtySessionMap::node_type removed;
  {
    auto table = sessions->lock();
    if (table.poisoned()) return;
    auto it = table->find(session_id);
    if (it != table->end() && it->second.kill_flag == flag) removed = table->extract(it);
  }
  // `removed` goes here: the update slot is released, then the master closes.
}

}  // namespace

// ---------------------------------------------------------------------------

Result<std::shared_ptr<PtyKillFlag>> PtyKillFlag::create() {
  UniqueFd event = new_wake_event();
  if (!event) return err(last_os_error_text());
  return std::shared_ptr<PtyKillFlag>(new PtyKillFlag(std::move(event)));
}

void PtyKillFlag::raise() {
  if (!raised_.exchange(true)) signal_wake_event(event_.get());
}

PtySession::PtySession(UpdateOperationGuard slot, PtyMaster pty_master, PtyWriterRef pty_writer, PtyKillFlagRef flag)
    : update_slot(std::move(slot)), master(std::move(pty_master)), writer(std::move(pty_writer)),
      kill_flag(std::move(flag)) {}

PtySession::~PtySession() {
  update_slot.reset();
  master.reset();
}

PtyManager::PtyManager() : fields_(Fields{std::make_shared<PoisonMutex<PtySessionMap>>()}) {}

std::string pty_reader_failure_text(int os_errno) {
  return terminal_texts::failed(terminal_texts::kReaderFailed, io_error_kind_description(io_error_kind_from_errno(os_errno)));
}

std::string pty_lock_poisoned_error() { return std::string(terminal_texts::kLockPoisoned); }

std::string pty_exit_message(std::int32_t exit_code, std::string_view session_id) {
  const Json notice = {{"exitCode", exit_code}, {"sessionId", std::string(session_id)}, {"type", "exit"}};
  return dump_json(Json(dump_json(notice)));
}

std::int32_t pty_exit_code(const PtyExitStatus& status, bool killed_by_us) {
  return exit_code_of(status.signaled, status.value, killed_by_us);
}

bool send_pty_output(PoisonMutex<bool>& delivery, Channel& channel, PtyKillFlag& kill_flag, std::string_view text) {
  std::string json(1, '"');
  append_json_escaped_lossy(json, text);
  json.push_back('"');
  return send_pty_json(delivery, channel, kill_flag, std::move(json));
}

// ---------------------------------------------------------------------------
// Session threads

void pty_reader_loop(PtyReaderArgs args) {
  bool serve = false;
  try {
    serve = args.start.get();
  } catch (const std::future_error&) {
  }
  {
    PtyReader reader = std::move(args.reader);
    if (serve) serve_output(reader, *args.delivery, *args.channel, *args.kill_flag);
  }  // the reader's descriptor of the master is closed before the watcher hears of the end
  args.finished.set_value();
}

void pty_exit_watcher(PtyWatcherArgs args) {
  std::thread reader;
  try {
    reader = args.start.get();
  } catch (const std::future_error&) {
    return;  // the session never began; the child dies with `args`
  }

  // Wait for the process, or for the kill flag.
  bool killed = false;
  PtyWait ended = args.child.wait(args.kill_flag->fd());
  if (ended.kind == PtyWait::Kind::Stopped) {
    // Everything the session started goes, also jobs the shell put in groups
    // of their own; then the wait for the leader has no deadline.
    if (!args.child.stop_job(args.timings.stop)) {
      log::warn(kLogTargetPty, "could not confirm that every process of terminal session {} stopped",
                args.session_id);
    }
    killed = true;
    ended = args.child.wait(-1);
  }
  const std::int32_t exit_code = ended.kind == PtyWait::Kind::Ended ? pty_exit_code(ended.status, killed) : -1;

  remove_own_entry(args.sessions, args.session_id, args.kill_flag);
  // The terminal is gone: hang up what is left of the session's process group
  // while its leader is still unreaped (so the group id cannot name anyone
  // else), then collect the leader.
  args.child.signal_group(SIGHUP);
  args.child.reap();

  const bool reader_done =
      args.reader_finished.wait_for(args.timings.reader_grace) == std::future_status::ready;
  args.kill_flag->raise();
  if (reader_done) {
    reader.join();
  } else {
    reader.detach();
  }

  auto closed = args.delivery->lock();
  *closed = true;
  args.channel->send(pty_exit_message(exit_code, args.session_id));  // a failed send is ignored
}

Result<std::unique_ptr<PtySessionLaunch>> PtySessionLaunch::start(Parts parts) {
  std::unique_ptr<PtySessionLaunch> launch(new PtySessionLaunch());
  auto delivery = std::make_shared<PoisonMutex<bool>>(false);
  std::promise<void> reader_finished;
  std::future<void> reader_finished_future = reader_finished.get_future();
  try {
    launch->reader_ = std::thread(pty_reader_loop,
                                  PtyReaderArgs{delivery, parts.channel, parts.kill_flag, std::move(parts.reader),
                                                launch->reader_start_.get_future(), std::move(reader_finished)});
  } catch (const std::system_error& e) {
    return err(e.code().message());  // the child is killed as `parts` goes
  }
  try {
    std::thread watcher(pty_exit_watcher,
                        PtyWatcherArgs{std::move(parts.session_id), std::move(parts.child), parts.channel,
                                       parts.kill_flag, parts.sessions, delivery, launch->watcher_start_.get_future(),
                                       std::move(reader_finished_future), parts.timings});
    watcher.detach();
  } catch (const std::system_error& e) {
    // The child went with the watcher's arguments; the launch's end stops the reader.
    return err(e.code().message());
  }
  return launch;
}

PtySessionLaunch::~PtySessionLaunch() {
  if (begun_) return;
  reader_start_.set_value(false);
  if (reader_.joinable()) reader_.join();
  // The watcher, if it started, finds its start broken and ends, killing the child.
}

void PtySessionLaunch::begin() {
  begun_ = true;
  watcher_start_.set_value(std::move(reader_));
  reader_start_.set_value(true);
}

// ---------------------------------------------------------------------------
// Kill and exit

Status raise_pty_kill_flag(const PtySessionsRef& sessions, std::string_view session_id) {
  auto table = sessions->lock();
  if (table.poisoned()) return err(pty_lock_poisoned_error());
  auto it = table->find(std::string(session_id));
  if (it != table->end()) it->second.kill_flag->raise();
  return {};
}

void stop_all_pty_sessions(PtyManager::Fields& manager, std::chrono::milliseconds deadline) {
  std::vector<std::string> ids;
  {
    auto table = manager.sessions->lock();
    if (table.poisoned()) return;
    for (const auto& [id, session] : *table) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    if (Status raised = raise_pty_kill_flag(manager.sessions, id); !raised) {
      log::warn(kLogTargetPty, "Failed to stop PTY session: {}", raised.error());
    }
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    std::size_t left;
    {
      auto table = manager.sessions->lock();
      if (table.poisoned()) return;
      left = table->size();
    }
    if (left == 0) return;
    std::this_thread::sleep_for(kTablePoll);
  }
}

}  // namespace vaxo
