#pragma once
// The terminal commands the page calls: open a session, write input, resize,
// and kill (with or without authorization).
//
// Each authorized command asks authorize_desktop_operation first and passes
// its refusal on unchanged; the approved operation then goes to the command's
// run_approved_* body, which checks its "type", decodes it and acts. None of
// these commands takes an update-gate slot except create: an open session
// holds one until its entry is removed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/agent_activity.hpp"
#include "bridge/authorization/authorization.hpp"
#include "bridge/descriptor_reserve.hpp"
#include "bridge/terminals/pty_manager.hpp"
#include "framework/calling_window.hpp"
#include "framework/channel.hpp"
#include "platform/command_shell.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {

// Operations, decoded from the approved object. Other keys ("type" among
// them) are ignored; a missing required key, another JSON type or a number
// that is negative, fractional or above 65535 fails with the command's text.
struct AuthorizedPtyCreate {
  std::string session_id;
  std::string command;  // empty: the shell itself, interactive
  std::uint16_t cols = 80;  // absent or null: 80
  std::uint16_t rows = 24;  // absent or null: 24
  std::optional<std::string> cwd;
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
};
struct AuthorizedPtyInput {
  std::string session_id;
  std::string data;
};
struct AuthorizedPtyResize {
  std::string session_id;
  std::uint16_t cols = 0;  // required, null not allowed
  std::uint16_t rows = 0;
};
struct AuthorizedPtyKill {
  std::string session_id;
};

Result<AuthorizedPtyCreate> decode_authorized_pty_create(const Json& operation);
Result<AuthorizedPtyInput> decode_authorized_pty_input(const Json& operation);
Result<AuthorizedPtyResize> decode_authorized_pty_resize(const Json& operation);
Result<AuthorizedPtyKill> decode_authorized_pty_kill(const Json& operation);

// The program and arguments that run `command` in `shell`: the shell alone
// for an empty command, else the shell's own switch and the text.
PtyCommand pty_shell_command(const CommandShell& shell, const std::string& command);

// "Failed to spawn command: {}".
std::string pty_spawn_error(std::string_view reason);

struct PtyCreateOptions {
  std::optional<CommandShell> shell;  // none: command_shell()
  PtySessionTimings timings;
  JobHost* jobs = nullptr;  // none: the program's own
  // Descriptors that must stay free for a new session to open (0: no check).
  std::size_t descriptor_reserve = kDescriptorReserve;
};

// Opens the session. Answer: {"pid": …, "session_id": …}. The session's output
// and its exit notice go to `on_data`, possibly before this answer.
Result<Json> run_approved_pty_create(PtyManager& manager, const Json& operation, ChannelRef on_data,
                                     const PtyCreateOptions& options = {});
Status run_approved_pty_input(PtyManager& manager, const Json& operation);
Status run_approved_pty_resize(PtyManager& manager, const Json& operation);
Status run_approved_pty_kill(PtyManager& manager, const Json& operation);

// The write of one input, off the table locks, under the writer's lock only.
// Waits for room in the terminal without blocking past the session's kill.
Status execute_authorized_pty_input_blocking(const PtyWriterRef& writer, const PtyKillFlagRef& kill_flag,
                                             std::string_view data);

// The kill body of both kill commands: raises the session's kill flag; an
// unknown id is not an error. The watcher ends the process.
Status kill_pty_session(PtyManager& manager, std::string_view session_id);

// The page's commands (asynchronous: call them off the UI thread).
Result<Json> execute_authorized_pty_create(PtyManager& manager, const CallingWindow& window,
                                           std::string_view authorization_id, const Json& message, ChannelRef on_data,
                                           const AgentActivitySink& activity = {},
                                           const OperationAuthorizer& authorize = backend_authorizer());
Status execute_authorized_pty_input(PtyManager& manager, const CallingWindow& window, std::string_view authorization_id,
                                    const Json& message, const AgentActivitySink& activity = {},
                                    const OperationAuthorizer& authorize = backend_authorizer());
Status execute_authorized_pty_resize(PtyManager& manager, const CallingWindow& window,
                                     std::string_view authorization_id, const Json& message,
                                     const AgentActivitySink& activity = {},
                                     const OperationAuthorizer& authorize = backend_authorizer());
Status execute_authorized_pty_kill(PtyManager& manager, const CallingWindow& window, std::string_view authorization_id,
                                   const Json& message, const AgentActivitySink& activity = {},
                                   const OperationAuthorizer& authorize = backend_authorizer());
// Needs no authorization and no backend.
Status execute_pty_kill(PtyManager& manager, std::string_view session_id);

}  // namespace vaxo
