#pragma once
// What a command sees of one IPC call from the page, and how it answers.
// Platform-free: commands and their tests include this without GTK.
//
//   bool invoke_handler(App& app, Invocation& call) {
//     if (call.command != "get_thing") return false;    // framework: "Command … not found"
//     call.responder.resolve(Json{{"thing", 1}});        // or reject("text"), from any thread
//     return true;
//   }

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/access/admission.hpp"
#include "framework/app_config.hpp"
#include "framework/calling_window.hpp"
#include "framework/channel.hpp"
#include "framework/field_reader.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {

// Where an answer goes: whether it resolves, and the value as compact JSON text.
using ReplySink = std::function<void(bool ok, std::string json_text)>;

// Whether the page that made a call can still receive its answer.
using AnswerWanted = std::function<bool()>;

// Answers the page's promise exactly once. Copies share one answer: the first
// resolve or reject wins, later ones are ignored. May be completed from any
// thread. When the last copy goes away unanswered, the call is rejected, so
// every call settles.
class Responder {
 public:
  Responder() = default;  // answers nowhere
  Responder(std::string command, ReplySink sink, AnswerWanted wanted = {});

  // False once the answer can no longer reach the page (the document that
  // asked was replaced, its window went): a command still producing a long
  // answer stops and frees what it holds. Any thread.
  bool wanted() const;

  void resolve(const Json& value) const;
  void resolve_record(const OrderedJson& record) const;  // keeps the declared key order
  // A value the command already wrote as compact JSON text (large answers
  // built in place); handed on as it is, without another copy.
  void resolve_json_text(std::string json_text) const;
  void reject(const Json& value) const;
  void reject(std::string_view message) const { reject(Json(std::string(message))); }
  void reject(const char* message) const { reject(Json(std::string(message))); }
  void reject(const std::string& message) const { reject(Json(message)); }
  bool settled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call: the command key as the page sent it ("get_environment_id" or
// "plugin:os|version"), its JSON arguments (an object; {} when the page sent
// none), the window that made it, channel look-up for "__CHANNEL__:N"
// arguments, and the answer.
struct Invocation {
  std::string command;
  Json args = Json::object();
  CallingWindowRef window;
  ChannelResolver channels;
  Responder responder;
  // Adds (true) or removes (false) a listener of the calling document for an
  // event. False when that document has been replaced or has no bridge.
  std::function<bool(const std::string& event, bool listen)> page_listener;
  // The calling document's generation in its window (resources belong to it).
  std::uint64_t document = 0;
  // The command scopes the rules that admitted this call bring, in order: a
  // plugin reads them here and never admits the call a second time.
  std::vector<std::uint64_t> scopes;
};

// Runs `work` off the delivering thread (on a thread of the shared pool) for
// the call that `responder` answers.
// Nothing escapes the thread: an exception rejects the call with "Desktop
// command failed: {}" and is logged, so the program goes on. A thread that
// cannot be started rejects the call the same way.
void run_command_on_own_thread(std::string_view command, Responder responder, std::function<void()> work);

// The channel named by argument `key`, resolved for the calling page; absent
// when the argument is missing or not a channel reference.
ChannelRef channel_arg(const Invocation& call, std::string_view key);

// Admission of one call, judged by the calling window's label, the command key
// and the window's committed main-frame URL. OK admits; an error holds the
// refusal text that rejects the call. The program supplies it when it builds
// the application.
using AdmissionCheck =
    std::function<Status(std::string_view window_label, std::string_view command_key, std::string_view committed_url)>;
// The same judgement, naming on admission the command scopes the admitting
// rules bring (they reach the command on its Invocation).
using ScopedAdmissionCheck = std::function<Result<std::vector<std::uint64_t>>(
    std::string_view window_label, std::string_view command_key, std::string_view committed_url)>;

// "plugin:NAME|CMD" split into NAME and CMD (up to a further "|" or the end).
struct PluginCommand {
  std::string plugin;
  std::string command;
};
std::optional<PluginCommand> split_plugin_command(std::string_view key);

}  // namespace vaxo
