/*
 * Runs the desktop commands that a page invokes by name. invoke_handler finds the command's row in
 * a static table and runs its body, either in place or on a thread of its own with copies of what
 * it needs. A body typically fetches shared state from the application, decodes its arguments,
 * calls the module that does the work and returns a Result, which answer() turns into one call on
 * the responder. A streamed command is the exception: once started, it replies through the
 * callback made by reply_to.
 */
#include "shell/agent/dispatch.hpp"

#include <functional>
#include <utility>

#include "bridge/files/attachments.hpp"
#include "bridge/files/downloads_folder.hpp"
#include "bridge/files/file_bridge.hpp"
#include "bridge/files/local_files.hpp"
#include "bridge/files/save_dialog.hpp"
#include "bridge/origins.hpp"
#include "bridge/streams/stream_args.hpp"
#include "bridge/streams/stream_command.hpp"
#include "bridge/streams/stream_lifecycle.hpp"
#include "bridge/terminals/pty_commands.hpp"
#include "bridge/terminals/pty_manager.hpp"
#include "config/permissions.hpp"
#include "framework/command_args.hpp"
#include "framework/host/file_dialog.hpp"
#include "platform/folders.hpp"
#include "shell/sign_in/desktop_auth.hpp"
#include "shell/agent/chat_window.hpp"
#include "shell/agent/environment_identity.hpp"
#include "shell/lifecycle/keep_awake.hpp"
#include "shell/lifecycle/lifecycle_diagnostics.hpp"
#include "shell/agent/notifications.hpp"
#include "shell/agent/os_info.hpp"

namespace vaxo {

namespace {

// How a command runs: in the delivering thread; on a thread of its own
// (asynchronous commands, and synchronous ones that touch the disk); or, for
// the streamed command, its arguments decoded in the delivering thread and its
// body on a thread of its own that answers after the last event.
enum class Runs { InPlace, OwnThread, Streams };

// A command's answer: a value, a record that keeps its declared key order,
// JSON text the command wrote itself (large answers built in place), or
// nothing yet: a streamed command answers from its own thread when it ends.
struct JsonText {
  std::string text;
};
struct AnswersLater {};
// A tagged union in plain fields: a constructor sets at most one flag, and with no flag set the
// answer is `value`. The constructors are implicit so that a body can return any of the kinds
// directly. A new kind needs a flag here and a branch in answer().
struct Answer {
  Answer(Json v) : value(std::move(v)) {}
  Answer(OrderedJson r) : is_record(true), record(std::move(r)) {}
  Answer(JsonText t) : is_text(true), text(std::move(t.text)) {}
  Answer(AnswersLater) : later(true) {}
  bool is_record = false;
  bool is_text = false;
  bool later = false;
  Json value;
  OrderedJson record;
  std::string text;
};

using Body = std::function<Result<Answer>(App&, const Invocation&)>;

// One desktop command: its name, the permission of the program's own manifest
// that allows it, where it runs, and its body. A new row also goes into its
// permission's list in config/permissions.cpp (the capability grants every
// program permission); the command table's test holds the two together.
struct Command {
  // The name and permission are views, not copies. They must refer to literals or constants that
  // live as long as the static table, because desktop_command_entries hands the same views out.
  std::string_view name;
  std::string_view permission;
  Runs runs;
  Body body;
};

// Lifts a module's JSON result into an Answer and passes its error on unchanged, so that a row can
// wrap the call in one expression.
Result<Answer> answer_of(Result<Json> r) {
  if (!r) return err(r.error());
  return Answer(std::move(*r));
}

// Finds shared state by its type. Missing state becomes an error naming the command and the
// parameter, so the page gets a rejection instead of the body using a null pointer. The shared_ptr
// keeps the object alive while the body runs; callers write `**` to go through the Result and then
// the pointer.
template <class T>
Result<std::shared_ptr<T>> injected(const App& app, std::string_view command, std::string_view parameter) {
  if (auto state = app.try_state<T>()) return state;
  return err(state_not_managed_error(command, parameter));
}

// Missing KeepAwake state is not an error here, unlike with injected(): the command goes on with a
// default-made sink.
AgentActivitySink activity_sink(const App& app) {
  auto keep_awake = app.try_state<KeepAwake>();
  return keep_awake ? keep_awake_activity_sink(*keep_awake) : AgentActivitySink{};
}

// "authorizationId" and "message", in that order.
struct Authorized {
  std::string authorization_id;
  Json message;
};
// Decodes the two fields and nothing more: the message stays raw JSON for the operation that
// receives it together with the id. When both fields are missing, the error is the one for
// "authorizationId", as it is read first.
Result<Authorized> authorized_args(std::string_view command, const Json& args) {
  CommandArgs a(command, args);
  auto id = a.string("authorizationId");
  if (!id) return err(id.error());
  auto message = a.value("message");
  if (!message) return err(message.error());
  return Authorized{std::move(*id), std::move(*message)};
}

Result<Answer> null_or_error(Status status) {
  if (!status) return err(status.error());
  return Answer(Json(nullptr));
}

// The authorized terminal commands that answer null: input, resize and kill.
using PtyOperation = Status (*)(PtyManager&, const CallingWindow&, std::string_view, const Json&,
                                const AgentActivitySink&, const OperationAuthorizer&);
// Builds one body for the three terminal commands, which differ only in the function pointer. The
// closure keeps `name` as a view, so callers must pass a literal. The manager is looked up before
// the arguments are decoded, so its absence is the error reported when both go wrong.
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

// Serves both the getter and the setter: nullopt reads, a value writes. The tests on `set` ask
// whether a value is present, not what it is, so a `set` holding false still takes the setter's
// path and writes false.
Result<Answer> keep_awake_enabled(App& app, const Invocation& call, std::optional<bool> set) {
  std::string_view name = set ? "set_keep_awake_enabled" : "get_keep_awake_enabled";
  auto keep_awake = injected<KeepAwake>(app, name, "keepAwake");
  if (!keep_awake) return err(keep_awake.error());
  // Worked out from the window that made this call and passed down, so the functions below receive
  // the verdict and not the window.
  bool trusted = is_trusted_main_page(*call.window);
  Result<bool> answer = set ? set_keep_awake_enabled(trusted, **keep_awake, *set)
                            : get_keep_awake_enabled(trusted, **keep_awake);
  if (!answer) return err(answer.error());
  return Answer(Json(*answer));
}

// Local files: "path", then the picked-file grants.
using LocalFileRead =
    std::function<Result<Answer>(const std::string& path, SelectedLocalFiles& grants, const Responder& responder)>;
// Does the steps the picked-file commands share, the path first and then the grants; `read` runs
// only when both succeed. The responder is passed along for reads that want to know whether the
// answer is still awaited.
Body picked_file_command(std::string_view name, LocalFileRead read) {
  return [name, read](App& app, const Invocation& call) -> Result<Answer> {
    auto path = CommandArgs(name, call.args).string("path");
    if (!path) return err(path.error());
    auto grants = injected<SelectedLocalFiles>(app, name, "grants");
    if (!grants) return err(grants.error());
    return read(*path, **grants, call.responder);
  };
}

Result<Answer> file_payload(const std::string& path, SelectedLocalFiles& grants, bool preview,
                            const Responder& responder) {
  // The callback borrows `responder`, so it is valid only during this call and must not be kept.
  // It lets the read ask whether the page still wants the answer.
  auto text = read_local_file_payload(path, preview, grants, [&responder] { return responder.wanted(); });
  if (!text) return err(text.error());
  // Moved into a JsonText so that answer() sends the text as written, without building a JSON
  // value from a large file.
  return Answer(JsonText{std::move(*text)});
}

// Both saves: "filename", then the content under `content_key`.
Body save_command(std::string_view name, std::string_view content_key, bool base64) {
  return [name, content_key, base64](App& app, const Invocation& call) -> Result<Answer> {
    CommandArgs args(name, call.args);
    auto filename = args.string("filename");
    if (!filename) return err(filename.error());
    auto content = args.string(content_key);
    if (!content) return err(content.error());
    // Decoding comes before save_with_dialog, so malformed base64 rejects the command without a
    // dialog ever being shown. The decoded bytes replace the text in the same string, and the save
    // call below is then the same for both commands.
    if (base64) {
      auto bytes = decode_save_base64(*content);
      if (!bytes) return err(bytes.error());
      *content = std::move(*bytes);
    }
    std::string label = call.window->label();
    // Borrows `app` and `label` from this body, which is enough because the save is finished, and
    // its result known, before the body returns.
    auto choose = [&app, &label](const std::string& proposed) { return choose_file_to_save(app, label, proposed); };
    return answer_of(save_with_dialog(choose, *filename, *content));
  };
}

// The attachment commands: "attachmentId" and "fileName".
struct AttachmentArgs {
  std::string id;
  std::string file_name;
};
// Shared by the write, read and remove commands, so that they agree on the field names and on
// which missing field is reported first.
Result<AttachmentArgs> attachment_args(std::string_view command, const Json& args) {
  CommandArgs a(command, args);
  auto id = a.string("attachmentId");
  if (!id) return err(id.error());
  auto file_name = a.string("fileName");
  if (!file_name) return err(file_name.error());
  return AttachmentArgs{std::move(*id), std::move(*file_name)};
}

// For answers whose key order matters: an OrderedJson selects the record constructor of Answer,
// and answer() then uses resolve_record.
Result<Answer> record_or_error(Result<OrderedJson> record) {
  if (!record) return err(record.error());
  return Answer(std::move(*record));
}

// Copies the responder into the callback, because a streamed command replies after the body has
// returned, when the Invocation may be gone.
CommandReply reply_to(const Invocation& call) {
  return [responder = call.responder](bool ok, Json value) {
    if (ok) responder.resolve(value);
    else responder.reject(value);
  };
}

const std::vector<Command>& command_table() {
  // Built once, on the first call, and never changed afterwards, so threads can read it without a
  // lock and references to its rows stay valid.
  static const std::vector<Command> table = {
      {"get_dev_auth_port", kAllowDesktopCommandBridge, Runs::InPlace,
       [](App&, const Invocation&) -> Result<Answer> { return Answer(Json(0)); }},
      {"get_command_stdin_support", kAllowDesktopCommandBridge, Runs::InPlace,
       [](App&, const Invocation&) -> Result<Answer> { return Answer(Json(true)); }},
      {"get_environment_id", kAllowDesktopCommandBridge, Runs::OwnThread,
       [](App&, const Invocation&) -> Result<Answer> {
         auto id = get_environment_id(app_data_folder());
         if (!id) return err(id.error());
         return Answer(Json(*id));
       }},
      {"get_desktop_os_info", kAllowDesktopCommandBridge, Runs::InPlace,
       [](App& app, const Invocation&) -> Result<Answer> {
         auto lifecycle = app.try_state<StreamLifecycle>();
         auto diagnostics = app.try_state<LifecycleDiagnostics>();
         // Neither state is required: without diagnostics a null pointer is passed, and without a
         // stream lifecycle the page generation is reported as 0.
         return Answer(desktop_os_info(diagnostics.get(), lifecycle ? lifecycle->page_generation() : 0));
       }},
      {"get_keep_awake_enabled", kAllowKeepAwakeSetting, Runs::InPlace,
       [](App& app, const Invocation& call) { return keep_awake_enabled(app, call, std::nullopt); }},
      {"set_keep_awake_enabled", kAllowKeepAwakeSetting, Runs::OwnThread,
       [](App& app, const Invocation& call) -> Result<Answer> {
         // keep_awake_enabled looks this state up again. Checking it here as well means that
         // missing state is reported before a bad "enabled" argument.
         auto keep_awake = injected<KeepAwake>(app, "set_keep_awake_enabled", "keepAwake");
         if (!keep_awake) return err(keep_awake.error());
         auto enabled = CommandArgs("set_keep_awake_enabled", call.args).boolean("enabled");
         if (!enabled) return err(enabled.error());
         return keep_awake_enabled(app, call, *enabled);
       }},
      {kStreamCommandName, kAllowDesktopCommandBridge, Runs::Streams,
       [](App& app, const Invocation& call) -> Result<Answer> {
         // Decoding happens before any thread starts, so an error in the arguments is returned and
         // rejected like that of an ordinary command.
         auto args = execute_authorized_stream_command_args(app.try_state<StreamLifecycle>(), call.window, call.args,
                                                            call.channels);
         if (!args) return err(args.error());
         StreamCommandEnvironment env;
         env.activity = activity_sink(app);
         execute_authorized_stream_command_detached(std::move(*args), std::move(env), reply_to(call));
         // From the detached call on, the reply belongs to the callback from reply_to. This value
         // makes answer() leave the responder alone, so the command is not answered here as well.
         return Answer(AnswersLater{});
       }},
      {"cancel_stream_command", kAllowDesktopCommandBridge, Runs::OwnThread,
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto lifecycle = injected<StreamLifecycle>(app, "cancel_stream_command", "state");
         if (!lifecycle) return err(lifecycle.error());
         auto id = CommandArgs("cancel_stream_command", call.args).string("commandId");
         if (!id) return err(id.error());
         return Answer(Json(cancel_stream_command(**lifecycle, *id)));
       }},
      {"authorized_desktop_file_request", kAllowDesktopCommandBridge, Runs::OwnThread,
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto a = authorized_args("authorized_desktop_file_request", call.args);
         if (!a) return err(a.error());
         // The last argument borrows `call`, which on this path is the copy held by the thread's
         // own closure and so lives until the body returns.
         return answer_of(authorized_desktop_file_request(*call.window, a->authorization_id, a->message,
                                                          activity_sink(app),
                                                          [&call] { return call.responder.wanted(); }));
       }},
      {"execute_authorized_pty_create", kAllowDesktopCommandBridge, Runs::OwnThread,
       [](App& app, const Invocation& call) -> Result<Answer> {
         constexpr std::string_view name = "execute_authorized_pty_create";
         auto manager = injected<PtyManager>(app, name, "state");
         if (!manager) return err(manager.error());
         auto a = authorized_args(name, call.args);
         if (!a) return err(a.error());
         auto on_data_id = CommandArgs(name, call.args).channel("onData");
         // Null in three cases: the argument did not decode as a channel reference, the invocation
         // has no channel lookup, or the lookup gave nothing for that id.
         ChannelRef on_data = on_data_id && call.channels ? call.channels(*on_data_id) : nullptr;
         if (!on_data) {
           // Keeps an absent argument apart from an unusable one. With no "onData" field, the
           // decoder's own error is returned. With "onData" set to 5, or to a well-formed
           // reference whose channel is not found, the page gets the invalid-argument text below.
           if (!on_data_id && !find_field(call.args, "onData")) return err(on_data_id.error());
           return err(invalid_argument_error(name, "onData", "expected a channel reference \"__CHANNEL__:<id>\""));
         }
         return answer_of(execute_authorized_pty_create(**manager, *call.window, a->authorization_id, a->message,
                                                        std::move(on_data), activity_sink(app)));
       }},
      {"execute_authorized_pty_input", kAllowDesktopCommandBridge, Runs::OwnThread,
       authorized_pty_command("execute_authorized_pty_input", &execute_authorized_pty_input)},
      {"execute_authorized_pty_resize", kAllowDesktopCommandBridge, Runs::OwnThread,
       authorized_pty_command("execute_authorized_pty_resize", &execute_authorized_pty_resize)},
      {"execute_authorized_pty_kill", kAllowDesktopCommandBridge, Runs::OwnThread,
       authorized_pty_command("execute_authorized_pty_kill", &execute_authorized_pty_kill)},
      {"execute_pty_kill", kAllowDesktopCommandBridge, Runs::OwnThread,
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto manager = injected<PtyManager>(app, "execute_pty_kill", "state");
         if (!manager) return err(manager.error());
         auto id = CommandArgs("execute_pty_kill", call.args).string("sessionId");
         if (!id) return err(id.error());
         return null_or_error(execute_pty_kill(**manager, *id));
       }},
      {"agent_notification_permission", kAllowAgentInputNotifications, Runs::OwnThread,
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto request = CommandArgs("agent_notification_permission", call.args).boolean("request");
         if (!request) return err(request.error());
         auto permission = agent_notification_permission(app, *call.window);
         if (!permission) return err(permission.error());
         return Answer(Json(std::string(notification_permission_name(*permission))));
       }},
      {"show_agent_input_notification", kAllowAgentInputNotifications, Runs::OwnThread,
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto chat_id = CommandArgs("show_agent_input_notification", call.args).string("chatId");
         if (!chat_id) return err(chat_id.error());
         auto shown = show_agent_input_notification(app, *call.window, *chat_id);
         if (!shown) return err(shown.error());
         return Answer(Json(*shown));
       }},
      {"prepare_desktop_auth_state", kAllowDesktopCommandBridge, Runs::InPlace,
       [](App& app, const Invocation&) -> Result<Answer> {
         auto store = injected<PendingDesktopAuthState>(app, "prepare_desktop_auth_state", "state");
         if (!store) return err(store.error());
         auto state = prepare_desktop_auth_state(**store, std::chrono::system_clock::now());
         if (!state) return err(state.error());
         return Answer(Json(*state));
       }},
      {"probe_desktop_file_bridge", kAllowDesktopCommandBridge, Runs::OwnThread,
       [](App&, const Invocation&) { return answer_of(probe_desktop_file_bridge()); }},
      {"open_vaxo_chat", kAllowOpenVaxoChat, Runs::InPlace,
       [](App& app, const Invocation&) { return null_or_error(open_vaxo_chat(app)); }},
      // Local files. Every one touches the disk or waits on a dialog.
      {"pick_local_files", kAllowDesktopCommandBridge, Runs::OwnThread,
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto grants = injected<SelectedLocalFiles>(app, "pick_local_files", "grants");
         if (!grants) return err(grants.error());
         std::string label = call.window->label();
         // Takes the same SelectedLocalFiles state that picked_file_command passes to the read and
         // metadata commands, so picking and reading work on one set of grants.
         return answer_of(pick_local_files([&] { return choose_files_to_open(app, label); }, **grants));
       }},
      {"read_local_preview_file", kAllowDesktopCommandBridge, Runs::OwnThread,
       picked_file_command("read_local_preview_file",
                           [](const std::string& path, SelectedLocalFiles& grants, const Responder& responder) {
                             // The third argument is `preview`, and it is the one difference
                             // between this row and read_local_file, which passes false.
                             return file_payload(path, grants, true, responder);
                           })},
      {"read_local_file", kAllowDesktopCommandBridge, Runs::OwnThread,
       picked_file_command("read_local_file",
                           [](const std::string& path, SelectedLocalFiles& grants, const Responder& responder) {
                             return file_payload(path, grants, false, responder);
                           })},
      {"get_local_file_metadata", kAllowDesktopCommandBridge, Runs::OwnThread,
       picked_file_command("get_local_file_metadata",
                           [](const std::string& path, SelectedLocalFiles& grants, const Responder&) {
                             return record_or_error(get_local_file_metadata(path, grants));
                           })},
      {"save_file_with_dialog", kAllowDesktopCommandBridge, Runs::OwnThread,
       save_command("save_file_with_dialog", "content", false)},
      {"save_binary_file_with_dialog", kAllowDesktopCommandBridge, Runs::OwnThread,
       save_command("save_binary_file_with_dialog", "contentBase64", true)},
      {"write_generated_text_attachment", kAllowDesktopCommandBridge, Runs::OwnThread,
       [](App&, const Invocation& call) -> Result<Answer> {
         constexpr std::string_view name = "write_generated_text_attachment";
         auto a = attachment_args(name, call.args);
         if (!a) return err(a.error());
         auto content = CommandArgs(name, call.args).string("content");
         if (!content) return err(content.error());
         return record_or_error(write_generated_text_attachment(app_data_folder(), a->id, a->file_name, *content));
       }},
      {"read_generated_text_attachment", kAllowDesktopCommandBridge, Runs::OwnThread,
       [](App&, const Invocation& call) -> Result<Answer> {
         auto a = attachment_args("read_generated_text_attachment", call.args);
         if (!a) return err(a.error());
         return record_or_error(read_generated_text_attachment(app_data_folder(), a->id, a->file_name));
       }},
      {"remove_generated_text_attachment", kAllowDesktopCommandBridge, Runs::OwnThread,
       [](App&, const Invocation& call) -> Result<Answer> {
         auto a = attachment_args("remove_generated_text_attachment", call.args);
         if (!a) return err(a.error());
         return null_or_error(remove_generated_text_attachment(app_data_folder(), a->id, a->file_name));
       }},
      {"open_downloads_folder", kAllowDesktopCommandBridge, Runs::OwnThread,
       [](App&, const Invocation&) { return null_or_error(open_downloads_folder(downloads_folder())); }},
  };
  return table;
}

// The error test must come first, since the result may be dereferenced only when it holds an
// answer. `later` is tested next and returns without using the responder; of the remaining
// branches exactly one runs, so a call is not answered twice from here.
void answer(const Invocation& call, Result<Answer> result) {
  if (!result) call.responder.reject(result.error());
  else if (result->later) return;
  else if (result->is_text) call.responder.resolve_json_text(std::move(result->text));
  else if (result->is_record) call.responder.resolve_record(result->record);
  else call.responder.resolve(result->value);
}

}  // namespace

// Builds a new list on each call, in table order, from the same table invoke_handler searches, so
// the access rules and the dispatcher cannot disagree about which commands exist.
std::vector<DesktopCommandEntry> desktop_command_entries() {
  std::vector<DesktopCommandEntry> entries;
  for (const Command& command : command_table()) entries.push_back({command.name, command.permission});
  return entries;
}

// True means that the name was recognised, not that the command succeeded: a failure reaches the
// page through the responder. Names are compared whole, and the first matching row wins.
bool invoke_handler(App& app, Invocation& call) {
  for (const auto& command : command_table()) {
    if (call.command != command.name) continue;
    if (command.runs == Runs::OwnThread) {
      // The closure copies the application handle, the invocation and the body, because the
      // caller's references may be gone by the time the thread runs. It is mutable because the
      // body takes a non-const App&, and captured copies would otherwise be const.
      run_command_on_own_thread(call.command, call.responder,
                                [app, call, body = command.body]() mutable { answer(call, body(app, call)); });
    } else {
      // In place; a streamed command's body starts its own thread and answers later.
      answer(call, command.body(app, call));
    }
    return true;
  }
  return false;
}

}  // namespace vaxo
