#pragma once
// Decoding of the arguments of execute_authorized_stream_command, done by the
// dispatcher before the command's task is spawned, in this order (the first
// failure ends the decoding):
//   "state"            the managed StreamLifecycle; its page generation is read
//                      right away, so a command sent by a page that has been
//                      replaced since is recognised however late its task runs
//   (calling window)   from the call
//   "authorizationId"  string, required
//   "message"          any JSON value, required (authorization checks its form)
//   "onEvent"          channel reference, required
//   ten diagnostics channels, optional: absent, null or anything that is not a
//                      valid channel reference counts as none and never fails
//   ten flags, optional: set only by the JSON value true
// A channel reference is the string "__CHANNEL__:" followed by the channel's
// id: decimal digits with an optional leading "+", at most 2^32 - 1.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/authorization/authorization.hpp"
#include "bridge/streams/stream_fence.hpp"
#include "bridge/streams/stream_lifecycle.hpp"
#include "framework/calling_window.hpp"
#include "framework/channel.hpp"
#include "framework/command_args.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {

inline constexpr std::string_view kStreamCommandName = "execute_authorized_stream_command";

// The initial state of a streamed command's task.
struct StreamCommandArgs {
  std::shared_ptr<StreamLifecycle> lifecycle;
  std::uint64_t page_generation = 0;  // the lifecycle's generation at decode time
  CallingWindowRef window;
  std::string authorization_id;
  Json message;
  ChannelRef on_event;
  // The ten optional channels, and the two connector flags
  // ("includeResponseReadTimingConnector", "includeConnectorTcpProgress").
  AuthorizationDiagnostics diagnostics;
  StreamFenceFlags fence_flags;  // the eight fence flags
};

// The channel id of a valid channel reference; none for anything else.
std::optional<std::uint32_t> parse_channel_reference(const Json& value);


// `arguments`: the call's named arguments (anything but a JSON object fails at
// "authorizationId"); `channels` resolves channel ids of the calling page (a
// null answer counts as an unusable reference). `state` is null when the
// lifecycle is not managed.
Result<StreamCommandArgs> execute_authorized_stream_command_args(std::shared_ptr<StreamLifecycle> state,
                                                                 CallingWindowRef window, const Json& arguments,
                                                                 const ChannelResolver& channels);

}  // namespace vaxo
