#pragma once
// The streamed shell command: execute_authorized_stream_command runs one shell
// command for the page and streams its output back as events;
// cancel_stream_command stops one.
//
// The command's road: authorization by the backend on the calling page's
// origin; the operation type "command"; the decoded AuthorizedCommandMessage;
// agent activity started; an active-operation slot of the update gate; the
// standard input; the shell; then admission under the lifecycle lock (not
// cancelled, page still current, not fenced, earlier pages' streams stopped,
// no duplicate "commandId") together with the spawn and the registration; and
// finally streaming (drive_stream) to the last event.
//
// The answer: a started command always resolves with null after its last
// event; an identifier cancelled before it started gets one exit event with
// code 130 and resolves with null; every other refusal rejects, with the text
// as a JSON string, or with the fence object when the page asked for it
// ("includeStreamFenceOrigin") and the refusal is the fence text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/agent_activity.hpp"
#include "bridge/authorization/authorization.hpp"
#include "bridge/descriptor_reserve.hpp"
#include "bridge/streams/stream_args.hpp"
#include "bridge/streams/stream_lifecycle.hpp"
#include "bridge/streams/stream_texts.hpp"
#include "bridge/update_gate.hpp"
#include "framework/calling_window.hpp"
#include "platform/command_shell.hpp"
#include "platform/process_jobs/process_job.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {


// The approved operation of a streamed command. Members not listed ("type"
// among them) are ignored; a required member missing, or any member of another
// JSON type, makes the message invalid. Null counts as absent for the optional
// members.
struct AuthorizedCommandMessage {
  std::string command_id;                                 // "commandId", required
  std::string command;                                    // "command", required: the text given to the shell
  std::optional<std::string> cwd;                         // "cwd": the working folder
  std::vector<std::pair<std::string, std::string>> env;   // "env": set on top of the inherited environment
  std::optional<std::string> stdin_text;                  // "stdin"
  std::optional<std::string> stdin_encoding;              // "stdinEncoding" ("utf8" when absent)
  std::uint64_t timeout_ms = 30000;                       // "timeout", 0 to 2^64-1
};

// The message, or kInvalidAuthorizedCommand (the decoder's own fault is not told).
Result<AuthorizedCommandMessage> decode_authorized_command_message(const Json& operation);

// Holds a command as running agent activity for the keep-awake worker: sends
// Started when created and Ended when destroyed. An empty sink (keep-awake not
// running) sends nothing.
class AgentActivityGuard {
 public:
  explicit AgentActivityGuard(AgentActivitySink sink);
  ~AgentActivityGuard();
  AgentActivityGuard(const AgentActivityGuard&) = delete;
  AgentActivityGuard& operator=(const AgentActivityGuard&) = delete;

 private:
  AgentActivitySink sink_;
};

// Sends ActivityEnded.
void end_agent_activity(const AgentActivitySink& sink);

// What the command uses besides its arguments. Empty members take the
// program's own: the backend authorization, the process-wide update gate,
// real process jobs and the resolved shell.
struct StreamCommandEnvironment {
  OperationAuthorizer authorize;
  AgentActivitySink activity;  // empty: keep-awake is not running
  DesktopUpdateGate* gate = nullptr;
  ProcessJobLauncher* launcher = nullptr;
  std::function<CommandShell()> shell;
  JobStopLimits stop_limits;
  // Descriptors that must stay free for a new command to start (0: no check).
  std::size_t descriptor_reserve = kDescriptorReserve;
};

// Success (the call resolves with null) or the rejection value.
using StreamCommandResult = Result<void, Json>;

// The command's body. Blocking: runs on the command's own thread.
StreamCommandResult execute_authorized_stream_command(const StreamCommandArgs& args,
                                                      const StreamCommandEnvironment& env);

// How a command answers its IPC call: resolved with `value` when `ok`, else
// rejected with it.
using CommandReply = std::function<void(bool ok, Json value)>;

// Runs the body on a thread of its own (detached) and answers through `reply`
// from that thread.
void execute_authorized_stream_command_detached(StreamCommandArgs args, StreamCommandEnvironment env,
                                                CommandReply reply);

// cancel_stream_command: remembers the identifier as cancelled for the rest of
// the process and stops its command if one runs, waiting for the stop. True
// when nothing ran or the stop was confirmed. Blocking (up to the lifecycle's
// cancel wait).
bool cancel_stream_command(StreamLifecycle& lifecycle, const std::string& command_id);

}  // namespace vaxo
