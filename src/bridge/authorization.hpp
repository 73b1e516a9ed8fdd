#pragma once
// Operation authorization: every command that acts on the machine for the page
// runs only after the backend on the calling page's own origin approved the
// digest of that very operation.

#include <initializer_list>
#include <string>
#include <string_view>

#include "framework/calling_window.hpp"
#include "framework/channel.hpp"
#include "shell/agent_activity.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {

// The optional diagnostics sinks of a streamed command: records describing a
// failed or refused exchange go to the channels the page asked for.
struct AuthorizationDiagnostics {
  ChannelRef on_authorization_diagnostic;
  ChannelRef on_authorization_cause_diagnostic;
  ChannelRef on_authorization_io_diagnostic;
  ChannelRef on_authorization_transport_diagnostic;
  ChannelRef on_authorization_connector_diagnostic;
  ChannelRef on_authorization_response_diagnostic;
  ChannelRef on_authorization_mitigation_diagnostic;
  ChannelRef on_authorization_challenge_diagnostic;
  ChannelRef on_authorization_response_read_diagnostic;
  ChannelRef on_authorization_response_read_timing_diagnostic;
  bool include_response_read_timing_connector = false;
  bool include_connector_tcp_progress = false;
};

// Blocking; call off the UI thread. Returns the approved operation object
// (without "authorizationId" and "operationChannel") or the error text.
Result<Json> authorize_desktop_operation(const CallingWindow& window, std::string_view authorization_id,
                                         const Json& message, const AgentActivitySink& activity,
                                         const AuthorizationDiagnostics* diagnostics = nullptr);

// The operation's "type" when it is one of `accepted`, else the error text.
Result<std::string> check_operation_type(const Json& operation, std::initializer_list<std::string_view> accepted);

}  // namespace vaxo
