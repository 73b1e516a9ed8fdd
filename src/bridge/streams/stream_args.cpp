/*
 * Turns a call's named arguments into the StreamCommandArgs a streamed command starts from. The
 * managed state is checked and its page generation copied first, then the required members are
 * read one after another, and the first fault returns its error. Channel references pass through
 * the parser and then the caller's resolver: for "onEvent" a missing channel is an error, while
 * for diagnostics it leaves a null. Nothing here starts a process or sends an event.
 */
#include "bridge/streams/stream_args.hpp"

#include <fmt/format.h>

#include "bridge/streams/stream_texts.hpp"
#include "framework/field_reader.hpp"

namespace vaxo {

namespace {

constexpr std::string_view kStateParameter = "state";

// A valid, resolvable channel reference, or null.
ChannelRef resolve_channel(const Json* value, const ChannelResolver& channels) {
  // An absent value, a malformed reference, an empty resolver and an unknown id all end as null,
  // so the caller cannot tell them apart.
  if (!value) return nullptr;
  std::optional<std::uint32_t> id = parse_channel_reference(*value);
  if (!id || !channels) return nullptr;
  return channels(*id);
}

// The type test must come before get, which throws on another JSON type. So true sets the flag,
// while 1, "true" and null leave it false.
bool flag(const Json& arguments, std::string_view key) {
  const Json* value = find_field(arguments, key);
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

// The string test guards get_ref, which throws on a type mismatch. The text "__CHANNEL__:7" gives
// 7; the number 7 gives none.
std::optional<std::uint32_t> parse_channel_reference(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_channel_ref(value.get_ref<const std::string&>());
}

Result<StreamCommandArgs> execute_authorized_stream_command_args(std::shared_ptr<StreamLifecycle> state,
                                                                 CallingWindowRef window, const Json& arguments,
                                                                 const ChannelResolver& channels) {
  const std::string_view cmd = kStreamCommandName;
  StreamCommandArgs args;

  // 1. "state", and the page generation at this very moment.
  if (!state) return err(state_not_managed_error(cmd, kStateParameter));
  // Must stay before the move below, which leaves state null.
  args.page_generation = state->page_generation();
  args.lifecycle = std::move(state);

  // 2. The calling window.
  args.window = std::move(window);

  // 3. "authorizationId" and "message".
  const CommandArgs fields(cmd, arguments);
  auto id = fields.string("authorizationId");
  if (!id) return err(id.error());
  args.authorization_id = std::move(*id);
  auto message = fields.value("message");
  if (!message) return err(message.error());
  args.message = std::move(*message);

  // 4. "onEvent".
  auto channel_id = fields.channel("onEvent");
  // There are two separate faults: a missing or malformed reference ends here, while a well-formed
  // id that resolves to no channel gets the channel_unavailable text below, built from that id.
  if (!channel_id) return err(channel_id.error());
  args.on_event = channels ? channels(*channel_id) : nullptr;
  if (!args.on_event) {
    return err(invalid_argument_error(cmd, "onEvent", stream_texts::channel_unavailable(*channel_id)));
  }

  // 5. The ten diagnostics channels: anything unusable counts as absent.
  AuthorizationDiagnostics& d = args.diagnostics;
  // Pairs each JSON key with the member it fills, so that one loop treats them all alike. A new
  // channel needs a row here as well as a member.
  const struct {
    std::string_view key;
    ChannelRef AuthorizationDiagnostics::*field;
  } diagnostics_channels[] = {
      {"onAuthorizationDiagnostic", &AuthorizationDiagnostics::on_authorization_diagnostic},
      {"onAuthorizationCauseDiagnostic", &AuthorizationDiagnostics::on_authorization_cause_diagnostic},
      {"onAuthorizationResponseDiagnostic", &AuthorizationDiagnostics::on_authorization_response_diagnostic},
      {"onAuthorizationMitigationDiagnostic", &AuthorizationDiagnostics::on_authorization_mitigation_diagnostic},
      {"onAuthorizationChallengeDiagnostic", &AuthorizationDiagnostics::on_authorization_challenge_diagnostic},
      {"onAuthorizationTransportDiagnostic", &AuthorizationDiagnostics::on_authorization_transport_diagnostic},
      {"onAuthorizationIoDiagnostic", &AuthorizationDiagnostics::on_authorization_io_diagnostic},
      {"onAuthorizationConnectorDiagnostic", &AuthorizationDiagnostics::on_authorization_connector_diagnostic},
      {"onAuthorizationResponseReadDiagnostic", &AuthorizationDiagnostics::on_authorization_response_read_diagnostic},
      {"onAuthorizationResponseReadTimingDiagnostic",
       &AuthorizationDiagnostics::on_authorization_response_read_timing_diagnostic},
  };
  for (const auto& c : diagnostics_channels) {
    d.*c.field = resolve_channel(find_field(arguments, c.key, /*null_is_absent=*/true), channels);
  }

  // 6. The ten flags: only the JSON value true sets one.
  d.include_response_read_timing_connector = flag(arguments, "includeResponseReadTimingConnector");
  d.include_connector_tcp_progress = flag(arguments, "includeConnectorTcpProgress");
  // These flags only shape a later rejection. include_origin is the gate: without it
  // stream_refusal_value answers with plain text and ignores the other seven.
  StreamFenceFlags& f = args.fence_flags;
  f.include_origin = flag(arguments, "includeStreamFenceOrigin");
  f.include_cleanup = flag(arguments, "includeStreamFenceCleanup");
  f.include_windows_taskkill = flag(arguments, "includeStreamFenceWindowsTaskkill");
  f.include_windows_taskkill_root_report = flag(arguments, "includeStreamFenceWindowsTaskkillRootReport");
  f.include_cancel_wait_owner_phase = flag(arguments, "includeStreamFenceCancelWaitOwnerPhase");
  f.include_stop_request_source = flag(arguments, "includeStreamFenceStopRequestSource");
  f.include_darwin_stop = flag(arguments, "includeStreamFenceDarwinStop");
  f.include_windows_leader_wait = flag(arguments, "includeStreamFenceWindowsLeaderWait");

  return args;
}

}  // namespace vaxo
