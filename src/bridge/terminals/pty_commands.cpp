/*
 * Turns JSON terminal operations into work on a shared table of pty sessions. An authorized
 * request goes through the authorizer first, and the JSON that comes back, not the page's message,
 * is type-checked, decoded into a plain struct and run. Session lookups take the manager lock
 * before the sessions lock; input drops both before it writes, while create holds both until the
 * new session is entered. Failures travel back as error results, not as exceptions.
 */
#include "bridge/terminals/pty_commands.hpp"

#include <fmt/format.h>

#include <exception>

#include "bridge/terminals/terminal_texts.hpp"
#include "framework/field_reader.hpp"
#include "platform/descriptor_limit.hpp"

namespace vaxo {

namespace {

// Takes the PtyManager lock, then the sessions lock, and hands the session
// (or the "not found" error) to `use` with both held.
template <class F>
Status with_session(PtyManager& manager, const std::string& session_id, F&& use) {
  auto fields = manager.lock();
  if (fields.poisoned()) return err(pty_lock_poisoned_error());
  auto table = fields->sessions->lock();
  if (table.poisoned()) return err(pty_lock_poisoned_error());
  auto it = table->find(session_id);
  if (it == table->end()) return err(terminal_texts::session_not_found(session_id));
  // The guards above live until the callback has returned, and the reference is good only that
  // long. A caller that needs parts of the session afterwards copies its shared handles out, as
  // pty input does.
  return use(it->second);
}  // the sessions lock is released first, then the PtyManager lock

}  // namespace

// ---------------------------------------------------------------------------
// Decoding

Result<AuthorizedPtyCreate> decode_authorized_pty_create(const Json& operation) {
  // Built once, on the first call, and reused by later ones.
  static const FieldTexts texts = FieldTexts::uniform(terminal_texts::kInvalidPtyCreate);
  if (!operation.is_object()) return err(terminal_texts::kInvalidPtyCreate);
  const FieldReader fields(operation, texts);
  AuthorizedPtyCreate out;
  auto session_id = fields.string("sessionId");
  if (!session_id) return err(session_id.error());
  auto command = fields.string("command");
  if (!command) return err(command.error());
  out.session_id = std::move(*session_id);
  out.command = std::move(*command);
  auto cols = fields.optional_u16("cols");
  if (!cols) return err(cols.error());
  auto rows = fields.optional_u16("rows");
  if (!rows) return err(rows.error());
  // Two layers are unpacked here: a failed read has already returned, and an empty optional keeps
  // the struct's own default. A request with cols 120 and no rows gives 120 columns and the
  // default row count.
  out.cols = cols->value_or(out.cols);
  out.rows = rows->value_or(out.rows);
  auto cwd = fields.optional_string("cwd");
  if (!cwd) return err(cwd.error());
  // The first star opens the result, the second the optional inside it. An absent cwd leaves the
  // field as constructed.
  if (*cwd) out.cwd = std::move(**cwd);
  auto env = fields.optional_string_map("env");
  if (!env) return err(env.error());
  if (*env) out.env = std::move(**env);
  return out;
}

Result<AuthorizedPtyInput> decode_authorized_pty_input(const Json& operation) {
  static const FieldTexts texts = FieldTexts::uniform(terminal_texts::kInvalidPtyInput);
  if (!operation.is_object()) return err(terminal_texts::kInvalidPtyInput);
  const FieldReader fields(operation, texts);
  auto session_id = fields.string("sessionId");
  if (!session_id) return err(session_id.error());
  auto data = fields.string("data");
  if (!data) return err(data.error());
  return AuthorizedPtyInput{std::move(*session_id), std::move(*data)};
}

// Both dimensions are required here, unlike in create: a missing one is an error and never falls
// back to a default size.
Result<AuthorizedPtyResize> decode_authorized_pty_resize(const Json& operation) {
  static const FieldTexts texts = FieldTexts::uniform(terminal_texts::kInvalidPtyResize);
  if (!operation.is_object()) return err(terminal_texts::kInvalidPtyResize);
  const FieldReader fields(operation, texts);
  auto session_id = fields.string("sessionId");
  if (!session_id) return err(session_id.error());
  auto cols = fields.u16("cols");
  if (!cols) return err(cols.error());
  auto rows = fields.u16("rows");
  if (!rows) return err(rows.error());
  return AuthorizedPtyResize{std::move(*session_id), *cols, *rows};
}

Result<AuthorizedPtyKill> decode_authorized_pty_kill(const Json& operation) {
  static const FieldTexts texts = FieldTexts::uniform(terminal_texts::kInvalidPtyKill);
  if (!operation.is_object()) return err(terminal_texts::kInvalidPtyKill);
  auto session_id = FieldReader(operation, texts).string("sessionId");
  if (!session_id) return err(session_id.error());
  return AuthorizedPtyKill{std::move(*session_id)};
}

// The command line stays one argument, so the shell does the parsing: with a flag of -c, "ls -l"
// gives the arguments "-c" and "ls -l". An empty command leaves the argument list empty and starts
// the shell on its own.
PtyCommand pty_shell_command(const CommandShell& shell, const std::string& command) {
  PtyCommand out;
  out.program = shell.program;
  if (!command.empty()) out.args = {shell.flag, command};
  return out;
}

std::string pty_spawn_error(std::string_view reason) { return terminal_texts::failed(terminal_texts::kSpawnFailed, reason); }

// ---------------------------------------------------------------------------
// Create

Result<Json> run_approved_pty_create(PtyManager& manager, const Json& operation, ChannelRef on_data,
                                     const PtyCreateOptions& options) {
  if (Result<std::string> type = check_operation_type(operation, {"pty_create"}); !type) return err(type.error());
  Result<AuthorizedPtyCreate> request = decode_authorized_pty_create(operation);
  if (!request) return err(request.error());
  // A reference into the request, still read when the reply is built, so the id must not be moved
  // out of the request on the way.
  const std::string& session_id = request->session_id;

  // Locks in their one order; on any failure below everything made so far is
  // destroyed first, then the sessions lock, the slot and the PtyManager lock
  // go, in that order.
  auto fields = manager.lock();
  if (fields.poisoned()) return err(pty_lock_poisoned_error());
  // On success the slot moves into the table entry and lives on with the session; on an early
  // return it ends with this call.
  Result<UpdateOperationGuard> slot = begin_update_guarded_operation();
  if (!slot) return err(slot.error());
  PtySessionsRef sessions = fields->sessions;
  // An optional, so that the sessions lock can be dropped before the function ends. It is declared
  // after the slot and the table reference, which makes it the first of these to be destroyed on
  // an early return.
  std::optional<PoisonMutex<PtySessionMap>::Guard> table;
  table.emplace(sessions->lock());
  if (table->poisoned()) return err(pty_lock_poisoned_error());
  // The sessions lock stays held from this check until the entry is made, so no other create can
  // enter the same id in between. That is why the result of try_emplace further down needs no
  // look.
  if ((*table)->contains(session_id)) return err(terminal_texts::session_exists(session_id));
  if (!descriptors_free(options.descriptor_reserve)) return err(std::string(terminal_texts::kDescriptorsShort));

  // PtySize takes rows first, while requests name columns first: 80 columns by 24 rows becomes
  // PtySize{24, 80}.
  Result<PtyPair> pty = open_pty(PtySize{request->rows, request->cols});
  if (!pty) return err(terminal_texts::failed(terminal_texts::kOpenFailed, pty.error()));
  Result<PtyKillFlagRef> kill_flag = PtyKillFlag::create();
  if (!kill_flag) return err(terminal_texts::failed(terminal_texts::kOpenFailed, kill_flag.error()));

  PtyCommand command = pty_shell_command(options.shell ? *options.shell : command_shell(), request->command);
  command.cwd = request->cwd;
  if (request->env) command.env = *request->env;

  // Reader and writer are taken before the spawn, so a failure of either leaves no child process
  // to end.
  Result<PtyReader> reader = pty->master.clone_reader();
  if (!reader) return err(terminal_texts::failed(terminal_texts::kCloneReaderFailed, reader.error()));
  Result<PtyWriter> writer = pty->master.take_writer();
  if (!writer) return err(terminal_texts::failed(terminal_texts::kGetWriterFailed, writer.error()));
  Result<PtyChild> child = pty->slave.spawn(command, options.jobs ? *options.jobs : process_job_host());
  if (!child) return err(pty_spawn_error(child.error()));

  // Read now because the child is moved into the launch below, and the reply still needs its pid.
  const pid_t pid = child->pid();
  // The writer gets a mutex of its own and shared ownership, so input can go on using it after the
  // table locks are released.
  auto shared_writer = std::make_shared<PoisonMutex<PtyWriter>>(std::in_place, std::move(*writer));
  { PtySlave done = std::move(pty->slave); }  // the child holds its own

  // Both threads start held; a session whose threads cannot start is never
  // entered, and its child is killed.
  Result<std::unique_ptr<PtySessionLaunch>> launch = PtySessionLaunch::start(
      {session_id, std::move(*reader), std::move(*child), on_data, *kill_flag, sessions, options.timings});
  if (!launch) return err(terminal_texts::failed(terminal_texts::kStartFailed, launch.error()));

  (*table)->try_emplace(session_id, std::move(*slot), std::move(pty->master), std::move(shared_writer), *kill_flag);
  // The entry is in the table before the threads begin. The sessions lock goes first because the
  // threads were given that same table and could otherwise wait on this call; the manager lock is
  // held until the return.
  table.reset();
  (*launch)->begin();
  return Json{{"pid", pid}, {"session_id", session_id}};
}

// ---------------------------------------------------------------------------
// Input, resize, kill

Status execute_authorized_pty_input_blocking(const PtyWriterRef& writer, const PtyKillFlagRef& kill_flag,
                                             std::string_view data) {
  // Held for the whole write, so two inputs to one session cannot mix their bytes.
  auto sink = writer->lock();
  if (sink.poisoned()) return err(pty_lock_poisoned_error());
  if (Status written = sink->write_all(data, kill_flag->fd()); !written) {
    return err(terminal_texts::failed(terminal_texts::kWriteFailed, written.error()));
  }
  // Nothing to flush: every byte went straight to the terminal.
  return {};
}

Status run_approved_pty_input(PtyManager& manager, const Json& operation) {
  if (Result<std::string> type = check_operation_type(operation, {"pty_input"}); !type) return err(type.error());
  Result<AuthorizedPtyInput> request = decode_authorized_pty_input(operation);
  if (!request) return err(request.error());

  PtyWriterRef writer;
  PtyKillFlagRef kill_flag;
  // Copies the two shared handles while the locks are held. They stay valid for the write even if
  // the session leaves the table meanwhile.
  Status found = with_session(manager, request->session_id, [&](PtySession& session) -> Status {
    writer = session.writer;
    kill_flag = session.kill_flag;
    return {};
  });
  if (!found) return found;

  // The write runs outside both table locks, under the writer's lock only.
  try {
    return execute_authorized_pty_input_blocking(writer, kill_flag, request->data);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary error with its own text; a failure that the write itself
    // reports arrives as a status with the write-failed text instead.
    return err(terminal_texts::failed(terminal_texts::kInputTaskFailed, e.what()));
  }
}

Status run_approved_pty_resize(PtyManager& manager, const Json& operation) {
  if (Result<std::string> type = check_operation_type(operation, {"pty_resize"}); !type) return err(type.error());
  Result<AuthorizedPtyResize> request = decode_authorized_pty_resize(operation);
  if (!request) return err(request.error());
  // Unlike input, the resize runs inside the callback with both table locks held, so the entry and
  // its master cannot go away during the call.
  return with_session(manager, request->session_id, [&](PtySession& session) -> Status {
    if (Status resized = session.master->resize(PtySize{request->rows, request->cols}); !resized) {
      return err(terminal_texts::failed(terminal_texts::kResizeFailed, resized.error()));
    }
    return {};
  });
}

// Both kill entry points end here. The manager lock is held across the call, which gets the
// session table itself, so this function does not look the session up or wait for its child.
Status kill_pty_session(PtyManager& manager, std::string_view session_id) {
  auto fields = manager.lock();
  if (fields.poisoned()) return err(pty_lock_poisoned_error());
  return raise_pty_kill_flag(fields->sessions, session_id);
}

Status run_approved_pty_kill(PtyManager& manager, const Json& operation) {
  // The type must be checked before decoding because the decoder does not look at it. The kill
  // decoder asks for nothing but a sessionId, which a resize request carries as well.
  if (Result<std::string> type = check_operation_type(operation, {"pty_kill"}); !type) return err(type.error());
  Result<AuthorizedPtyKill> request = decode_authorized_pty_kill(operation);
  if (!request) return err(request.error());
  return kill_pty_session(manager, request->session_id);
}

// ---------------------------------------------------------------------------
// The page's commands

Result<Json> execute_authorized_pty_create(PtyManager& manager, const CallingWindow& window,
                                           std::string_view authorization_id, const Json& message, ChannelRef on_data,
                                           const AgentActivitySink& activity, const OperationAuthorizer& authorize) {
  Result<Json> approved = authorize(window, authorization_id, message, activity, nullptr);
  if (!approved) return err(approved.error());
  // No options are passed, so the create runs with the declared defaults.
  return run_approved_pty_create(manager, *approved, std::move(on_data));
}

Status execute_authorized_pty_input(PtyManager& manager, const CallingWindow& window, std::string_view authorization_id,
                                    const Json& message, const AgentActivitySink& activity,
                                    const OperationAuthorizer& authorize) {
  // A refusal returns the authorizer's own error before any lock is taken.
  Result<Json> approved = authorize(window, authorization_id, message, activity, nullptr);
  if (!approved) return err(approved.error());
  return run_approved_pty_input(manager, *approved);
}

Status execute_authorized_pty_resize(PtyManager& manager, const CallingWindow& window,
                                     std::string_view authorization_id, const Json& message,
                                     const AgentActivitySink& activity, const OperationAuthorizer& authorize) {
  Result<Json> approved = authorize(window, authorization_id, message, activity, nullptr);
  if (!approved) return err(approved.error());
  return run_approved_pty_resize(manager, *approved);
}

Status execute_authorized_pty_kill(PtyManager& manager, const CallingWindow& window, std::string_view authorization_id,
                                   const Json& message, const AgentActivitySink& activity,
                                   const OperationAuthorizer& authorize) {
  Result<Json> approved = authorize(window, authorization_id, message, activity, nullptr);
  if (!approved) return err(approved.error());
  return run_approved_pty_kill(manager, *approved);
}

// Takes the session id directly, with no operation object to check or decode, and joins the
// authorized path at the shared kill step.
Status execute_pty_kill(PtyManager& manager, std::string_view session_id) {
  return kill_pty_session(manager, session_id);
}

}  // namespace vaxo
