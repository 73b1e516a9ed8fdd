/*
 * Takes one shell command from authorization to its answer. run_stream_command works through the
 * possible refusals in order, spawns inside the lifecycle's admission callback and hands the job,
 * pipes and registration to drive_stream; it returns a refusal text, or nothing when the call
 * should resolve. execute_authorized_stream_command shapes the rejection and ends the agent
 * activity last, and the detached form moves that work to a pool thread and turns exceptions into
 * a rejection. The update slot and the activity are held by guards, so early returns and
 * exceptions release them too.
 */
#include "bridge/streams/stream_command.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "bridge/streams/command_stdin.hpp"
#include "bridge/streams/stream_event.hpp"
#include "bridge/streams/stream_fence.hpp"
#include "bridge/streams/stream_job.hpp"
#include "bridge/streams/stream_output.hpp"
#include "bridge/streams/stream_texts.hpp"
#include "framework/field_reader.hpp"
#include "platform/descriptor_limit.hpp"
#include "support/logger.hpp"
#include "support/thread_pool.hpp"

namespace vaxo {

namespace {

// Everything the command holds besides its activity guard, released before
// the answer is built.
std::optional<std::string> run_stream_command(const StreamCommandArgs& args, const StreamCommandEnvironment& env,
                                              std::optional<AgentActivityGuard>& activity) {
  // The lifecycle and the "onEvent" channel are dereferenced here and below without a test; the
  // argument decoder refuses a call that lacks either.
  StreamLifecycle& lifecycle = *args.lifecycle;

  // Authorization: the backend on the calling page's origin approves this very operation.
  Result<Json> approved =
      env.authorize ? env.authorize(*args.window, args.authorization_id, args.message, env.activity, &args.diagnostics)
                    : authorize_desktop_operation(*args.window, args.authorization_id, args.message, env.activity,
                                                  &args.diagnostics);
  if (!approved) return approved.error();
  if (auto type = check_operation_type(*approved, {"command"}); !type) return type.error();
  // Decoded from the approved operation, not from args.message, so what runs is what the
  // authorization returned.
  Result<AuthorizedCommandMessage> decoded = decode_authorized_command_message(*approved);
  if (!decoded) return decoded.error();
  AuthorizedCommandMessage& msg = decoded.value();

  // Refusals above this line send neither Started nor Ended. From here on the caller's guard pairs
  // the two.
  if (env.activity) activity.emplace(env.activity);

  DesktopUpdateGate& gate = env.gate ? *env.gate : desktop_update_gate();
  // The slot is a local, so it is held until this function returns, through the whole of streaming
  // or stopping.
  Result<UpdateOperationGuard> slot = gate.begin_update_guarded_operation();
  if (!slot) return slot.error();

  // Decoded before anything is spawned, so bad input is refused with no process to stop.
  Result<std::optional<std::string>> stdin_bytes = decode_command_stdin(msg.stdin_text, msg.stdin_encoding);
  if (!stdin_bytes) return stdin_bytes.error();

  const CommandShell shell = env.shell ? env.shell() : command_shell();
  // The program appears twice, as the file to run and as argument zero. The last value tells
  // whether there is input: an empty "stdin" text still counts as present and gives true, an
  // absent one gives false.
  const ProcessSpec spec{shell.program, {shell.program, shell.flag, msg.command}, msg.cwd, msg.env,
                         stdin_bytes->has_value()};

  // Admission and the spawn happen under one hold of the lifecycle lock, so no
  // cancel, page load or exit can come between the checks and the registration.
  // Where a job host starts the command, only the request is made there; the
  // wait for its answer comes after unlocking (finish_start below).
  ProcessJobLauncher& launcher = env.launcher ? *env.launcher : real_process_job_launcher();
  launcher.prepare();  // a job host is started (and answers) before the lock is taken
  // Filled by the callback below, because the admission result does not carry the process itself.
  std::optional<SpawnedJob> spawned;
  StreamAdmission admission =
      lifecycle.admit_stream_command(msg.command_id, args.page_generation, [&]() -> StreamSpawnResult {
        if (!descriptors_free(env.descriptor_reserve)) {
          return StreamSpawnResult::failed(std::string(kStreamDescriptorsShortText));
        }
        // Exceptions become a failed spawn here instead of unwinding through the lifecycle while
        // it holds its lock.
        try {
          Result<SpawnedJob> r = launcher.begin(spec);
          if (!r) return StreamSpawnResult::failed(r.error());
          spawned.emplace(std::move(r.value()));
          return spawned->kind == SpawnedJob::Kind::Started ? StreamSpawnResult::started()
                                                            : StreamSpawnResult::outside_stop_control(false);
        } catch (const std::exception& e) {
          return StreamSpawnResult::failed(stream_texts::failed_to_spawn(e.what()));
        }
      });

  // Relies on a registration being present only when the callback has filled spawned. This runs
  // before the switch, so both kinds that go on to use the job have a finished start.
  if (admission.registration) {
    // A start that failed leaves nothing running: the registration goes, confirmed.
    if (Status started = spawned->job->finish_start(); !started) {
      // Disarmed before the release, so that a process that never ran leaves no fence behind.
      admission.registration->disarm_fence();
      admission.registration->release();
      return stream_texts::failed_to_spawn(started.error());
    }
  }

  switch (admission.kind) {
    case StreamAdmission::Kind::Refused: return std::move(admission.refusal);

    case StreamAdmission::Kind::CancelledBeforeStart:
      send_stream_event(*args.on_event, StreamEvent::exit(130));  // a failed send is ignored
      return std::nullopt;

    case StreamAdmission::Kind::Started:
      // Ownership of the job, pipes, registration and input bytes passes on here; none of them may
      // be used afterwards.
      drive_stream(std::move(spawned->job), std::move(spawned->pipes), std::move(*admission.registration),
                   *args.on_event, std::move(stdin_bytes.value()), msg.timeout_ms, env.stop_limits);
      return std::nullopt;

    case StreamAdmission::Kind::OutsideStopControl: {
      // The process exists but cannot be watched: stop it, then refuse. No event.
      StreamRegistration registration = std::move(*admission.registration);
      registration.set_status(stream_status::kOwnerCleanup);
      // Drops the pipes before the stop, as their output will not be streamed.
      spawned->pipes = JobPipes{};
      const StreamStopOutcome stop = stop_job_and_wait_leader(*spawned->job, env.stop_limits);
      if (stop.confirmed()) {
        registration.disarm_fence();
      } else {
        // Without a confirmed stop the process may still be running, so the fence is armed before
        // the registration is released. The same outcome picks the fence text below, which the
        // caller can turn into the fence object.
        registration.arm_fence(StreamFence::with_origin(FenceOrigin::OwnerProcessError));
      }
      registration.release();
      spawned->job.reset();
      return std::string(stop.confirmed() ? kOutsideStopControlText : kStreamFenceText);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<AuthorizedCommandMessage> decode_authorized_command_message(const Json& operation) {
  // Gives every field fault the same text. Built once, on the first call.
  static const FieldTexts texts = FieldTexts::uniform(std::string(kInvalidAuthorizedCommand));
  if (!operation.is_object()) return err(std::string(kInvalidAuthorizedCommand));
  const FieldReader fields(operation, texts);
  AuthorizedCommandMessage msg;
  auto command_id = fields.string("commandId");
  if (!command_id) return err(command_id.error());
  msg.command_id = std::move(*command_id);
  auto command = fields.string("command");
  if (!command) return err(command.error());
  msg.command = std::move(*command);
  // Each pair binds a key to its destination, so the three optional strings share one check; an
  // absent member leaves its destination empty.
  for (auto [key, out] : {std::pair{"cwd", &msg.cwd}, std::pair{"stdin", &msg.stdin_text},
                          std::pair{"stdinEncoding", &msg.stdin_encoding}}) {
    auto value = fields.optional_string(key);
    if (!value) return err(value.error());
    *out = std::move(*value);
  }
  auto env = fields.optional_string_map("env");
  if (!env) return err(env.error());
  if (*env) msg.env = std::move(**env);
  auto timeout = fields.optional_u64("timeout");
  if (!timeout) return err(timeout.error());
  // The first dereference opens the Result, the second the optional. An absent "timeout" keeps the
  // default of 30000, while a sent 0 replaces it.
  if (*timeout) msg.timeout_ms = **timeout;
  return msg;
}

AgentActivityGuard::AgentActivityGuard(AgentActivitySink sink) : sink_(std::move(sink)) {
  if (sink_) sink_(AgentActivity::Started);
}

AgentActivityGuard::~AgentActivityGuard() { end_agent_activity(sink_); }

void end_agent_activity(const AgentActivitySink& sink) {
  if (sink) sink(AgentActivity::Ended);
}

StreamCommandResult execute_authorized_stream_command(const StreamCommandArgs& args,
                                                      const StreamCommandEnvironment& env) {
  // Declared outside run_stream_command so that it outlives the slot, job and registration held in
  // there; Ended then goes out after they are gone.
  std::optional<AgentActivityGuard> activity;
  const std::optional<std::string> refusal = run_stream_command(args, env, activity);
  StreamCommandResult result;
  if (refusal) {
    // The fence is read after the run has returned, so one armed by this very command is included.
    result = StreamCommandResult::failure(stream_refusal_value(*refusal, args.fence_flags, args.lifecycle->fence()));
  }
  activity.reset();  // the last thing before the answer
  return result;
}

void execute_authorized_stream_command_detached(StreamCommandArgs args, StreamCommandEnvironment env,
                                                CommandReply reply) {
  // reply is copied, not moved: if the pool does not take the task, the original must still be
  // able to answer below.
  auto task = [args = std::move(args), env = std::move(env), reply]() mutable {
    bool ok = false;
    Json value;
    try {
      StreamCommandResult r = execute_authorized_stream_command(args, env);
      ok = r.ok();
      if (!ok) value = r.error();
    } catch (const std::exception& e) {
      // Every guard has been released on the way out; a registration still
      // held records that its owner ended without settling.
      log::error(kLogTarget, "streamed command failed: {}", e.what());
      value = stream_texts::command_failed(e.what());
    }
    // Stands outside the try, so an exception from reply itself does not lead to a second answer.
    // On success value is still null.
    reply(ok, std::move(value));
  };
  // When the pool does not take the task, the call is answered here, on the caller's own thread,
  // with the system's text for EAGAIN.
  if (!ThreadPool::shared().run(std::move(task))) {
    reply(false, Json(stream_texts::command_failed(std::system_category().message(EAGAIN))));
  }
}

bool cancel_stream_command(StreamLifecycle& lifecycle, const std::string& command_id) {
  return lifecycle.cancel_stream_command(command_id);
}

}  // namespace vaxo
