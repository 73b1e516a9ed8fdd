/*
 * Asks the backend on the calling page's own origin whether one exact operation may run, and
 * returns that operation only on a clear yes. The id and message are checked first, then the
 * message is digested without its two envelope fields, the endpoint is derived from the page's
 * URL, and digest and id are posted there. A failed step returns its error text at once, so
 * nothing after it runs. No state is kept between calls.
 */
#include "bridge/authorization.hpp"

#include "bridge/canonical_json.hpp"
#include "bridge/http_exchange.hpp"
#include "shell/origins.hpp"
#include "support/url.hpp"

namespace vaxo {

namespace {

constexpr std::string_view kEndpointPath = "/api/desktop/authorized-operation";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The only request body: {"digest":"…","id":"…"}. Both values are hexadecimal
// digits already, so nothing needs escaping.
std::string request_body(std::string_view digest, std::string_view id) {
  std::string body = R"({"digest":")";
  body += digest;
  body += R"(","id":")";
  body += id;
  body += R"("})";
  return body;
}

}  // namespace

// Accepts exactly 64 hexadecimal digits in either case; 63 digits, or one "g" among 64, fails.
// request_body depends on this, because it pastes the id into JSON without escaping.
bool is_valid_authorization_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

std::string_view origin_class_name(OriginClass value) {
  switch (value) {
    case OriginClass::CanonicalProduction: return "canonical_production";
    case OriginClass::Localhost: return "localhost";
    case OriginClass::OtherAllowed: return "other_allowed";
    case OriginClass::Unknown: return "unknown";
  }
  return "unknown";
}

// Localhost wins on any scheme or port. For the service host, ":443" over https is canonical,
// while ":8443" or plain http falls through to OtherAllowed. That last value is a fallback: no
// allow-list is consulted here.
OriginClass classify_origin(std::string_view page_url) {
  auto url = Url::parse(page_url);
  if (!url || !url->host()) return OriginClass::Unknown;
  const std::string& host = *url->host();
  if (host == "localhost") return OriginClass::Localhost;
  // The parser drops a default port, so ":443" counts as no explicit port.
  if (url->scheme() == "https" && !url->port() && host == service_host()) return OriginClass::CanonicalProduction;
  return OriginClass::OtherAllowed;
}

Result<std::string> authorized_operation_url(std::string_view page_url) {
  std::string origin = "null";
  if (auto url = Url::parse(page_url)) origin = url->origin().serialize();
  if (!is_allowed_origin(origin)) return err("Desktop origin is not allowed for native authorization");
  return origin + std::string(kEndpointPath);
}

// Only the JSON boolean true approves. The string "true" or the number 1 is InvalidType, and a
// non-object document counts as Missing.
ApprovalOutcome approval_outcome(const Json& document) {
  if (!document.is_object()) return ApprovalOutcome::Missing;
  auto it = document.find("approved");
  if (it == document.end()) return ApprovalOutcome::Missing;
  if (!it->is_boolean()) return ApprovalOutcome::InvalidType;
  return it->get<bool>() ? ApprovalOutcome::Approved : ApprovalOutcome::ApprovedFalse;
}

Result<Json> authorize_desktop_operation(const CallingWindow& window, std::string_view authorization_id,
                                         const Json& message, const AgentActivitySink& activity,
                                         const AuthorizationDiagnostics* diagnostics) {
  return authorize_desktop_operation(window, authorization_id, message, activity, diagnostics,
                                     AuthorizationOptions{});
}

Result<Json> authorize_desktop_operation(const CallingWindow& window, std::string_view authorization_id,
                                         const Json& message, const AgentActivitySink& activity,
                                         const AuthorizationDiagnostics* /*diagnostics*/,
                                         const AuthorizationOptions& options) {
  if (!is_valid_authorization_id(authorization_id)) return err("Invalid Desktop operation authorization");
  if (!message.is_object()) return err("Invalid Desktop operation");
  // The copy loses both envelope fields before hashing, so the digest covers exactly the object
  // handed back on approval.
  Json operation = message;
  operation.erase("authorizationId");
  operation.erase("operationChannel");
  auto digest = operation_digest(operation);
  if (!digest) return err(digest.error());

  auto page_url = window.current_url();
  if (!page_url) return err("Desktop origin is unavailable");
  auto endpoint = authorized_operation_url(*page_url);
  if (!endpoint) return err(endpoint.error());

  HttpExchangeRequest request;
  request.url = std::move(*endpoint);
  request.headers = {"accept: */*", "content-type: application/json"};
  request.body = request_body(*digest, authorization_id);
  request.timeout = options.timeout;
  request.ca_file = options.ca_file;
  auto exchange = perform_http_post(request);
  if (!exchange) return err("Desktop authorization client unavailable");

  // This test has to come before the std::get below, which throws when the outcome holds the other
  // alternative.
  if (std::holds_alternative<ExchangeTransportFailure>(exchange->outcome)) {
    return err("Desktop operation authorization unavailable");
  }
  const auto& response = std::get<ExchangeResponse>(exchange->outcome);
  // Anything outside 200 to 299 is a refusal, so a 302 is refused without its body being looked
  // at.
  if (response.status < 200 || response.status > 299) return err("Desktop operation was not authorized");
  if (response.body_failure) return err("Invalid Desktop authorization response");
  auto document = parse_json(response.body);
  if (!document) return err("Invalid Desktop authorization response");
  if (approval_outcome(*document) != ApprovalOutcome::Approved) return err("Desktop operation was not authorized");

  // Reached only after approval, so refused operations report no activity. The test matters
  // because calling an empty std::function throws.
  if (activity) activity(AgentActivity::Ping);
  return operation;
}

// Comparison is exact and case-sensitive. An empty accepted list refuses every type.
Result<std::string> check_operation_type(const Json& operation, std::initializer_list<std::string_view> accepted) {
  const Json* type = find_field(operation, "type");
  if (!type || !type->is_string()) return err("Desktop operation type is missing");
  const auto& text = type->get_ref<const std::string&>();
  for (std::string_view candidate : accepted) {
    if (text == candidate) return text;
  }
  return err("Desktop operation type is not allowed here");
}

}  // namespace vaxo
