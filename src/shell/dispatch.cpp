/*
 * Routes each command from the page to the code that carries it out and sends the outcome back
 * through the call's responder. A table maps names to bodies and says whether a body runs in the
 * delivering thread or on its own; the streamed command bypasses the table because it replies
 * through a callback. Bodies fetch the managed states they need, decode their arguments, and
 * return a value or an error. One function then turns that result into a resolve or a reject, so
 * table bodies do not touch the responder themselves.
 */
#include "shell/dispatch.hpp"

#include <functional>
#include <thread>
#include <utility>

#include "bridge/files/file_bridge.hpp"
#include "bridge/origins.hpp"
#include "bridge/streams/stream_args.hpp"
#include "bridge/streams/stream_command.hpp"
#include "bridge/streams/stream_lifecycle.hpp"
#include "bridge/terminals/pty_commands.hpp"
#include "bridge/terminals/pty_manager.hpp"
#include "framework/command_args.hpp"
#include "platform/folders.hpp"
#include "shell/environment_identity.hpp"
#include "shell/keep_awake.hpp"
#include "shell/lifecycle_diagnostics.hpp"
#include "shell/os_info.hpp"

namespace vaxo {

namespace {

// How a command runs: in the delivering thread, or on a thread of its own
// (asynchronous commands, and synchronous ones that touch the disk).
enum class Runs { InPlace, OwnThread };

// A command's answer: a value, or a record that keeps its declared key order.
struct Answer {
  // The constructors are implicit, so a body can return either kind of JSON. Each sets the flag
  // that answer() uses to choose the responder call; the other field stays at its default.
  Answer(Json v) : value(std::move(v)) {}
  Answer(OrderedJson r) : is_record(true), record(std::move(r)) {}
  bool is_record = false;
  Json value;
  OrderedJson record;
};

using Body = std::function<Result<Answer>(App&, const Invocation&)>;

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
};

// Carries the error over unchanged and wraps the value as a plain, unordered answer.
Result<Answer> answer_of(Result<Json> r) {
  if (!r) return err(r.error());
  return Answer(std::move(*r));
}

// Looks up a managed state for a command that cannot run without it. The returned pointer shares
// ownership, so the state outlives the command's use of it. `command` and `parameter` serve only
// the error text.
template <class T>
Result<std::shared_ptr<T>> injected(const App& app, std::string_view command, std::string_view parameter) {
  if (auto state = app.try_state<T>()) return state;
  return err(state_not_managed_error(command, parameter));
}

// Unlike injected(), a missing KeepAwake is no error here: the command gets an empty sink and
// still runs.
AgentActivitySink activity_sink(const App& app) {
  auto keep_awake = app.try_state<KeepAwake>();
  return keep_awake ? keep_awake_activity_sink(*keep_awake) : AgentActivitySink{};
}

// "authorizationId" and "message", in that order.
struct Authorized {
  std::string authorization_id;
  Json message;
};
// Decodes in a fixed order, so when both arguments are missing the error names "authorizationId".
Result<Authorized> authorized_args(std::string_view command, const Json& args) {
  CommandArgs a(command, args);
  auto id = a.string("authorizationId");
  if (!id) return err(id.error());
  auto message = a.value("message");
  if (!message) return err(message.error());
  return Authorized{std::move(*id), std::move(*message)};
}

// For operations with nothing to return: success resolves with JSON null.
Result<Answer> null_or_error(Status status) {
  if (!status) return err(status.error());
  return Answer(Json(nullptr));
}

// The authorized terminal commands that answer null: input, resize and kill.
using PtyOperation = Status (*)(PtyManager&, const CallingWindow&, std::string_view, const Json&,
                                const AgentActivitySink&, const OperationAuthorizer&);
// Builds the shared body of the three commands, which differ only in name and operation. The
// closure keeps `name` as a view, so the name must outlive the table; the string literals passed
// below do. A missing manager is reported before any argument is decoded.
Body authorized_pty_command(std::string_view name, PtyOperation operation) {
  return [name, operation](App& app, const Invocation& call) -> Result<Answer> {
    auto manager = injected<PtyManager>(app, name, "state");
    if (!manager) return err(manager.error());
    auto a = authorized_args(name, call.args);
    if (!a) return err(a.error());
    return null_or_error(operation(**manager, *call.window, a->authorization_id, a->message, activity_sink(app),
                                   backend_authorizer()));
  };
}

// Serves both the getter and the setter. The choice rests on whether `set` holds a value, not on
// the value: an optional holding false still writes.
Result<Answer> keep_awake_enabled(App& app, const Invocation& call, std::optional<bool> set) {
  std::string_view name = set ? "set_keep_awake_enabled" : "get_keep_awake_enabled";
  auto keep_awake = injected<KeepAwake>(app, name, "keepAwake");
  if (!keep_awake) return err(keep_awake.error());
  // The page check is only computed here; its result goes to the getter or setter, which produces
  // the answer or the error.
  bool trusted = is_trusted_main_page(*call.window);
  Result<bool> answer = set ? set_keep_awake_enabled(trusted, **keep_awake, *set)
                            : get_keep_awake_enabled(trusted, **keep_awake);
  if (!answer) return err(answer.error());
  return Answer(Json(*answer));
}

// Built once, on the first call, and constant afterwards, so later calls from several threads may
// read it without a lock. Each name should appear once: invoke_handler() stops at the first match.
const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      {"get_dev_auth_port", Runs::InPlace, [](App&, const Invocation&) -> Result<Answer> { return Answer(Json(0)); }},
      {"get_command_stdin_support", Runs::InPlace, [](App&, const Invocation&) -> Result<Answer> { return Answer(Json(true)); }},
      {"get_environment_id", Runs::OwnThread,
       [](App&, const Invocation&) -> Result<Answer> {
         // Runs on its own thread because the first use creates a file.
         auto id = get_environment_id(app_data_folder());
         if (!id) return err(id.error());
         return Answer(Json(*id));
       }},
      {"get_desktop_os_info", Runs::InPlace,
       [](App& app, const Invocation&) -> Result<Answer> {
         auto lifecycle = app.try_state<StreamLifecycle>();
         auto diagnostics = app.try_state<LifecycleDiagnostics>();
         // A missing diagnostics state gives a null pointer, which leaves the "lifecycle" part
         // out; a missing stream lifecycle only makes the page generation 0.
         return Answer(desktop_os_info(diagnostics.get(), lifecycle ? lifecycle->page_generation() : 0));
       }},
      {"get_keep_awake_enabled", Runs::InPlace,
       [](App& app, const Invocation& call) { return keep_awake_enabled(app, call, std::nullopt); }},
      {"set_keep_awake_enabled", Runs::OwnThread,
       [](App& app, const Invocation& call) -> Result<Answer> {
         // Looked up before decoding, so a missing state is reported ahead of a bad "enabled"
         // argument. keep_awake_enabled() then looks it up again for itself.
         auto keep_awake = injected<KeepAwake>(app, "set_keep_awake_enabled", "keepAwake");
         if (!keep_awake) return err(keep_awake.error());
         auto enabled = CommandArgs("set_keep_awake_enabled", call.args).boolean("enabled");
         if (!enabled) return err(enabled.error());
         return keep_awake_enabled(app, call, *enabled);
       }},
      {"cancel_stream_command", Runs::OwnThread,
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto lifecycle = injected<StreamLifecycle>(app, "cancel_stream_command", "state");
         if (!lifecycle) return err(lifecycle.error());
         auto id = CommandArgs("cancel_stream_command", call.args).string("commandId");
         if (!id) return err(id.error());
         return Answer(Json(cancel_stream_command(**lifecycle, *id)));
       }},
      {"authorized_desktop_file_request", Runs::OwnThread,
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto a = authorized_args("authorized_desktop_file_request", call.args);
         if (!a) return err(a.error());
         return answer_of(
             authorized_desktop_file_request(*call.window, a->authorization_id, a->message, activity_sink(app)));
       }},
      {"execute_authorized_pty_create", Runs::OwnThread,
       [](App& app, const Invocation& call) -> Result<Answer> {
         constexpr std::string_view name = "execute_authorized_pty_create";
         auto manager = injected<PtyManager>(app, name, "state");
         if (!manager) return err(manager.error());
         auto a = authorized_args(name, call.args);
         if (!a) return err(a.error());
         ChannelRef on_data = channel_arg(call, "onData");
         if (!on_data) {
           // An empty channel has two causes with different errors: the argument is absent, or it
           // is present but is not a usable channel reference.
           if (!find_field(call.args, "onData")) return err(missing_argument_error(name, "onData"));
           return err(invalid_argument_error(name, "onData", "expected a channel reference \"__CHANNEL__:<id>\""));
         }
         return answer_of(execute_authorized_pty_create(**manager, *call.window, a->authorization_id, a->message,
                                                        std::move(on_data), activity_sink(app)));
       }},
      {"execute_authorized_pty_input", Runs::OwnThread,
       authorized_pty_command("execute_authorized_pty_input", &execute_authorized_pty_input)},
      {"execute_authorized_pty_resize", Runs::OwnThread,
       authorized_pty_command("execute_authorized_pty_resize", &execute_authorized_pty_resize)},
      {"execute_authorized_pty_kill", Runs::OwnThread,
       authorized_pty_command("execute_authorized_pty_kill", &execute_authorized_pty_kill)},
      {"execute_pty_kill", Runs::OwnThread,
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto manager = injected<PtyManager>(app, "execute_pty_kill", "state");
         if (!manager) return err(manager.error());
         auto id = CommandArgs("execute_pty_kill", call.args).string("sessionId");
         if (!id) return err(id.error());
         return null_or_error(execute_pty_kill(**manager, *id));
       }},
      {"probe_desktop_file_bridge", Runs::OwnThread, [](App&, const Invocation&) { return answer_of(probe_desktop_file_bridge()); }},
  };
  return table;
}

// Makes exactly one responder call for each result. A record takes its own path so that its key
// order is kept.
void answer(const Invocation& call, Result<Answer> result) {
  if (!result) call.responder.reject(result.error());
  else if (result->is_record) call.responder.resolve_record(result->record);
  else call.responder.resolve(result->value);
}

// Copies the responder into the callback, since the streamed command answers after
// invoke_handler() has returned and `call` may be gone.
CommandReply reply_to(const Invocation& call) {
  return [responder = call.responder](bool ok, Json value) {
    if (ok) responder.resolve(value);
    else responder.reject(value);
  };
}

}  // namespace

std::vector<std::string_view> desktop_command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : command_table()) names.push_back(c.name);
  // The streamed command is not in the table and has to be added by hand; any other command
  // handled outside the table would need the same.
  names.push_back(kStreamCommandName);
  return names;
}

// Returns true once the command is recognised, even if it was rejected or its answer is still to
// come, and false for an unknown name, in which case nothing has been sent to the responder.
bool invoke_handler(App& app, Invocation& call) {
  // The streamed command decodes its arguments here, before any thread starts.
  if (call.command == kStreamCommandName) {
    // Bad arguments are rejected at once in the delivering thread. The lifecycle is passed on even
    // when it is null, leaving that case to the decoder.
    auto args = execute_authorized_stream_command_args(app.try_state<StreamLifecycle>(), call.window, call.args,
                                                       call.channels);
    if (!args) {
      call.responder.reject(args.error());
      return true;
    }
    StreamCommandEnvironment env;
    env.activity = activity_sink(app);
    execute_authorized_stream_command_detached(std::move(*args), std::move(env), reply_to(call));
    return true;
  }

  for (const auto& command : command_table()) {
    if (call.command != command.name) continue;
    if (command.runs == Runs::InPlace) {
      answer(call, command.body(app, call));
    } else {
      // The thread is detached and can outlive this call, so it holds copies of the app, the
      // invocation and the body instead of references. The lambda is mutable because the body
      // takes a non-const App. Failures must come back as a Result: an exception leaving this
      // thread would end the process.
      std::thread([app, call, body = command.body]() mutable { answer(call, body(app, call)); }).detach();
    }
    return true;
  }
  return false;
}

}  // namespace vaxo
