#include "bridge/streams/stream_command.hpp"

#include <fmt/format.h>

#include <exception>
#include <thread>

#include "bridge/streams/command_stdin.hpp"
#include "bridge/streams/stream_event.hpp"
#include "bridge/streams/stream_fence.hpp"
#include "bridge/streams/stream_job.hpp"
#include "bridge/streams/stream_output.hpp"
#include "support/logger.hpp"

namespace vaxo {

namespace {

// A required string member.
bool take_string(const Json& op, std::string_view key, std::string& out) {
  const Json* v = find_field(op, key);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// An optional string member: absent and null leave `out` empty.
bool take_optional_string(const Json& op, std::string_view key, std::optional<std::string>& out) {
  const Json* v = find_field(op, key, /*null_is_absent=*/true);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Everything the command holds besides its activity guard, released before
// the answer is built.
std::optional<std::string> run_stream_command(const StreamCommandArgs& args, const StreamCommandEnvironment& env,
                                              std::optional<AgentActivityGuard>& activity) {
  StreamLifecycle& lifecycle = *args.lifecycle;

  // Authorization: the backend on the calling page's origin approves this very operation.
  Result<Json> approved =
      env.authorize ? env.authorize(*args.window, args.authorization_id, args.message, env.activity, &args.diagnostics)
                    : authorize_desktop_operation(*args.window, args.authorization_id, args.message, env.activity,
                                                  &args.diagnostics);
  if (!approved) return approved.error();
  if (auto type = check_operation_type(*approved, {"command"}); !type) return type.error();
  Result<AuthorizedCommandMessage> decoded = decode_authorized_command_message(*approved);
  if (!decoded) return decoded.error();
  AuthorizedCommandMessage& msg = decoded.value();

  if (env.activity) activity.emplace(env.activity);

  DesktopUpdateGate& gate = env.gate ? *env.gate : desktop_update_gate();
  Result<UpdateOperationGuard> slot = gate.begin_update_guarded_operation();
  if (!slot) return slot.error();

  Result<std::optional<std::string>> stdin_bytes = decode_command_stdin(msg.stdin_text, msg.stdin_encoding);
  if (!stdin_bytes) return stdin_bytes.error();

  const CommandShell shell = env.shell ? env.shell() : command_shell();
  const ProcessSpec spec{shell.program, {shell.program, shell.flag, msg.command}, msg.cwd, msg.env,
                         stdin_bytes->has_value()};

  // Admission and the spawn happen under one hold of the lifecycle lock, so no
  // cancel, page load or exit can come between the checks and the registration.
  ProcessJobLauncher& launcher = env.launcher ? *env.launcher : real_process_job_launcher();
  std::optional<SpawnedJob> spawned;
  StreamAdmission admission =
      lifecycle.admit_stream_command(msg.command_id, args.page_generation, [&]() -> StreamSpawnResult {
        try {
          Result<SpawnedJob> r = launcher.spawn(spec);
          if (!r) return StreamSpawnResult::failed(r.error());
          spawned.emplace(std::move(r.value()));
          return spawned->kind == SpawnedJob::Kind::Started ? StreamSpawnResult::started()
                                                            : StreamSpawnResult::outside_stop_control(false);
        } catch (const std::exception& e) {
          return StreamSpawnResult::failed(fmt::format("Failed to spawn: {}", e.what()));
        }
      });

  switch (admission.kind) {
    case StreamAdmission::Kind::Refused: return std::move(admission.refusal);

    case StreamAdmission::Kind::CancelledBeforeStart:
      send_stream_event(*args.on_event, StreamEvent::exit(130));  // a failed send is ignored
      return std::nullopt;

    case StreamAdmission::Kind::Started:
      drive_stream(std::move(spawned->job), std::move(spawned->pipes), std::move(*admission.registration),
                   *args.on_event, std::move(stdin_bytes.value()), msg.timeout_ms, env.stop_limits);
      return std::nullopt;

    case StreamAdmission::Kind::OutsideStopControl: {
      // The process exists but cannot be watched: stop it, then refuse. No event.
      StreamRegistration registration = std::move(*admission.registration);
      registration.set_status(stream_status::kOwnerCleanup);
      spawned->pipes = JobPipes{};
      const StreamStopOutcome stop = stop_job_and_wait_leader(*spawned->job, env.stop_limits);
      if (stop.confirmed()) {
        registration.disarm_fence();
      } else {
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
  const Error invalid = err(std::string(kInvalidAuthorizedCommand));
  if (!operation.is_object()) return invalid;
  AuthorizedCommandMessage msg;
  if (!take_string(operation, "commandId", msg.command_id) || !take_string(operation, "command", msg.command) ||
      !take_optional_string(operation, "cwd", msg.cwd) || !take_optional_string(operation, "stdin", msg.stdin_text) ||
      !take_optional_string(operation, "stdinEncoding", msg.stdin_encoding)) {
    return invalid;
  }
  if (const Json* env = find_field(operation, "env", true)) {
    if (!env->is_object()) return invalid;
    for (const auto& [name, value] : env->items()) {
      if (!value.is_string()) return invalid;
      msg.env.emplace_back(name, value.get<std::string>());
    }
  }
  if (const Json* timeout = find_field(operation, "timeout", true)) {
    const auto ms = json_as_u64(*timeout);
    if (!ms) return invalid;
    msg.timeout_ms = *ms;
  }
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
  std::optional<AgentActivityGuard> activity;
  const std::optional<std::string> refusal = run_stream_command(args, env, activity);
  StreamCommandResult result;
  if (refusal) {
    result = StreamCommandResult::failure(stream_refusal_value(*refusal, args.fence_flags, args.lifecycle->fence()));
  }
  activity.reset();  // the last thing before the answer
  return result;
}

void execute_authorized_stream_command_detached(StreamCommandArgs args, StreamCommandEnvironment env,
                                                CommandReply reply) {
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
      value = fmt::format("Desktop command failed: {}", e.what());
    }
    reply(ok, std::move(value));
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    reply(false, Json(fmt::format("Desktop command failed: {}", e.what())));
  }
}

bool cancel_stream_command(StreamLifecycle& lifecycle, const std::string& command_id) {
  return lifecycle.cancel_stream_command(command_id);
}

}  // namespace vaxo
