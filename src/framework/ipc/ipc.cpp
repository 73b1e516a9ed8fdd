/*
 * Keeps one answer per page call in a State that the copies of a Responder share, and runs command
 * work on the thread pool. The resolve and reject methods turn their value into text and meet in
 * State::settle, which lets the first through to the sink. Work that throws, or that the pool does
 * not take, ends in the same reject path.
 */
#include "framework/ipc/ipc.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "support/logger.hpp"
#include "support/thread_pool.hpp"

namespace vaxo {

struct Responder::State {
  std::string command;
  ReplySink sink;
  AnswerWanted wanted;
  std::atomic<bool> settled{false};

  void settle(bool ok, std::string text) {
    // Test and set are one atomic step, so of two threads answering together just one sees false
    // and calls the sink.
    if (settled.exchange(true)) return;
    if (sink) sink(ok, std::move(text));
  }
  ~State() {
    if (!settled.load()) settle(false, dump_json(Json(fmt::format("Command {} ended without an answer", command))));
  }
};

Responder::Responder(std::string command, ReplySink sink, AnswerWanted wanted)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
  state_->wanted = std::move(wanted);
}

// Without a callback the answer counts as wanted; a default-built Responder has no state and says
// false.
bool Responder::wanted() const { return state_ && (!state_->wanted || state_->wanted()); }

void Responder::resolve(const Json& value) const {
  if (state_) state_->settle(true, dump_json(value));
}

void Responder::resolve_record(const OrderedJson& value) const {
  if (state_) state_->settle(true, dump_json(value));
}

void Responder::resolve_json_text(std::string json_text) const {
  if (state_) state_->settle(true, std::move(json_text));
}

void Responder::reject(const Json& value) const {
  if (state_) state_->settle(false, dump_json(value));
}

bool Responder::settled() const { return !state_ || state_->settled.load(); }

void run_command_on_own_thread(std::string_view command, Responder responder, std::function<void()> work) {
  // This copy of the responder keeps the State alive while the work is pending. If the work
  // answered before throwing, that answer stands and this reject does nothing.
  auto fail = [command = std::string(command), responder](std::string_view what) {
    log::error(kLogTarget, "Command {} failed: {}", command, what);
    responder.reject(fmt::format("Desktop command failed: {}", what));
  };
  auto guarded = [fail, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown exception");
    }
  };
  if (!ThreadPool::shared().run(std::move(guarded))) fail(std::system_category().message(EAGAIN));
}

ChannelRef channel_arg(const Invocation& call, std::string_view key) {
  // Calling an empty resolver would throw, so it is tested before use.
  if (!call.args.is_object() || !call.channels) return nullptr;
  auto it = call.args.find(std::string(key));
  if (it == call.args.end() || !it->is_string()) return nullptr;
  auto id = parse_channel_ref(it->get_ref<const std::string&>());
  if (!id) return nullptr;
  return call.channels(*id);
}

std::optional<PluginCommand> split_plugin_command(std::string_view key) {
  // Admission and dispatch must read a key the same way: one parser serves both.
  CommandRoute route = route_command_key(key);
  if (!route.to_plugin) return std::nullopt;
  return PluginCommand{std::move(route.plugin), std::move(route.command)};
}

}  // namespace vaxo
