#pragma once
// Operation authorization: every command that acts on the machine for the page
// runs only after the backend on the calling page's own origin approved the
// digest of that very operation.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "bridge/agent_activity.hpp"
#include "bridge/authorization/approval.hpp"
#include "bridge/authorization/origin_class.hpp"
#include "framework/calling_window.hpp"
#include "framework/channel.hpp"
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

// The bound over the whole backend exchange: connection, request, headers and body.
inline constexpr std::chrono::milliseconds kAuthorizationTimeout{8000};

// Settings of the backend exchange that only tests change.
struct AuthorizationOptions {
  std::chrono::milliseconds timeout = kAuthorizationTimeout;
  std::string ca_file;  // trust this CA bundle instead of the system store
};

// Blocking; call off the UI thread. Returns the approved operation object
// (without "authorizationId" and "operationChannel") or the error text.
Result<Json> authorize_desktop_operation(const CallingWindow& window, std::string_view authorization_id,
                                         const Json& message, const AgentActivitySink& activity,
                                         const AuthorizationDiagnostics* diagnostics = nullptr);
Result<Json> authorize_desktop_operation(const CallingWindow& window, std::string_view authorization_id,
                                         const Json& message, const AgentActivitySink& activity,
                                         const AuthorizationDiagnostics* diagnostics,
                                         const AuthorizationOptions& options);

// The authorization step as a value, so commands can take a stand-in in tests.
using OperationAuthorizer = std::function<Result<Json>(const CallingWindow&, std::string_view authorization_id,
                                                       const Json& message, const AgentActivitySink& activity,
                                                       const AuthorizationDiagnostics* diagnostics)>;

// The backend exchange above, as an OperationAuthorizer.
OperationAuthorizer backend_authorizer();

// The backend endpoint on the page's own origin, or "Desktop origin is not
// allowed for native authorization".
Result<std::string> authorized_operation_url(std::string_view page_url);

// True for exactly 64 hexadecimal digits (either case).
bool is_valid_authorization_id(std::string_view id);

// The operation's "type" when it is one of `accepted`, else the error text.
Result<std::string> check_operation_type(const Json& operation, std::initializer_list<std::string_view> accepted);

}  // namespace vaxo
