/*
 * Gets the backend's approval for one exact operation and, when the caller supplies diagnostics
 * channels, reports why an attempt did not succeed. The operation is digested and posted to the
 * calling page's own origin; DiagnosticsHooks gathers connection progress, header findings and
 * timings while the exchange runs. Afterwards the outcome takes one of two paths: a transport
 * failure goes to report_transport_failure, and a response is judged first and reported only if it
 * did not approve. The hooks, timing and progress objects live for a single call, and the
 * diagnostics never change the verdict.
 */
#include "bridge/authorization/authorization.hpp"

#include "bridge/authorization/authorization_response_diagnostics.hpp"
#include "bridge/authorization/authorization_texts.hpp"
#include "bridge/authorization/authorization_send_diagnostics.hpp"
#include "bridge/authorization/canonical_json.hpp"
#include "bridge/authorization/connector_progress.hpp"
#include "bridge/authorization/http_exchange.hpp"
#include "bridge/authorization/origin_class.hpp"
#include "bridge/origins.hpp"
#include "support/url.hpp"

namespace vaxo {

namespace {

constexpr std::string_view kEndpointPath = "/api/desktop/authorized-operation";

// Plain range tests avoid std::isxdigit, whose behavior is undefined for negative char values.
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

// The response-read timing record: how long the headers took, and how long the
// body read ran before it failed.
struct ResponseReadTiming {
  // Set just before the exchange starts; headers_elapsed_ms counts from here.
  ExchangeClock::time_point start;
  std::shared_ptr<ConnectorProgress> progress;  // only with the connector switch
  std::uint32_t headers_elapsed_ms = 0;
  std::optional<ConnectorSnapshot> headers_snapshot;
  // Stays empty until body reading begins, and without it no timing record is sent.
  std::optional<ExchangeClock::time_point> read_start;
};

// What the diagnostics need to see while the exchange runs.
class DiagnosticsHooks : public HttpExchangeHooks {
 public:
  // The connector and timing pointers are borrowed and may be null, so whatever they point to must
  // outlive this object. Null means that part of the diagnostics was not asked for.
  DiagnosticsHooks(ConnectorProgressHooks* connector, ResponseReadTiming* timing, bool response_reporter,
                   OriginClass origin_class)
      : connector_(connector), timing_(timing), response_reporter_(response_reporter), origin_class_(origin_class) {}

  // This and the five handlers below forward to the connector hooks, or drop the event when no
  // connector record was requested.
  void connection_started() override {
    if (connector_) connector_->connection_started();
  }
  void tcp_attempt() override {
    if (connector_) connector_->tcp_attempt();
  }
  void tcp_connected() override {
    if (connector_) connector_->tcp_connected();
  }
  void connection_ready() override {
    if (connector_) connector_->connection_ready();
  }
  void connection_failed() override {
    if (connector_) connector_->connection_failed();
  }
  void tcp_observation_unavailable() override {
    if (connector_) connector_->tcp_observation_unavailable();
  }

  // Headers are examined here, while they are at hand, and the findings are kept for the reports
  // sent after the exchange. With a start at 0 ms and headers at 120 ms, headers_elapsed_ms
  // becomes 120. The connector snapshot is taken at that same moment, so it shows the connection
  // as it stood when the headers came.
  void headers_received(long status, const HttpHeaders& headers, ExchangeClock::time_point at) override {
    if (timing_) {
      timing_->headers_elapsed_ms = capped_elapsed_ms(at - timing_->start);
      if (timing_->progress) timing_->headers_snapshot = timing_->progress->timing_snapshot(timing_->headers_elapsed_ms);
    }
    if (response_reporter_) {
      mitigation = classify_mitigation_header(headers);
      request_id = request_id_shape(headers);
      // Uses the mitigation class set two lines up, so the classification must run first.
      challenge = capture_challenge_details(status, origin_class_, mitigation, headers, wall_clock_unix_ms());
    }
  }

  void body_read_started(ExchangeClock::time_point at) override {
    if (timing_) timing_->read_start = at;
  }

  // These three are read after the exchange. They keep their defaults if no headers arrived or
  // none of the response, mitigation and challenge channels was requested.
  MitigationClass mitigation = MitigationClass::Absent;
  RequestIdReading request_id;
  std::optional<ChallengeCapture> challenge;

 private:
  ConnectorProgressHooks* connector_;
  ResponseReadTiming* timing_;
  bool response_reporter_;
  OriginClass origin_class_;
};

// Takes a pointer to member so that null diagnostics and an empty channel both read as "not
// requested", sparing callers a separate null check.
bool has(const AuthorizationDiagnostics* d, ChannelRef AuthorizationDiagnostics::*member) {
  return d && static_cast<bool>(d->*member);
}

// Case A: no response arrived. Send, cause, io and transport records, then the
// connector record.
void report_transport_failure(const AuthorizationDiagnostics& d, const HttpExchange& exchange,
                              const ExchangeTransportFailure& failure, OriginClass origin_class,
                              const std::shared_ptr<ConnectorProgress>& progress) {
  // The failure is classified only if at least one of these four channels will receive a record.
  const bool send_reporter = d.on_authorization_diagnostic || d.on_authorization_cause_diagnostic ||
                             d.on_authorization_transport_diagnostic || d.on_authorization_io_diagnostic;
  // Captured before any record goes out although it is sent last, so the sends below cannot
  // influence what it shows.
  std::optional<ConnectorSnapshot> snapshot;
  if (progress) snapshot = progress->diagnostic_snapshot();
  if (send_reporter) {
    const FailureChain chain = failure_chain_from_transport(failure);
    SendRecord send;
    send.timeout = chain_is_timeout(chain);
    send.connect = chain_is_connect(chain);
    send.request = chain.request_failed;
    // Measured up to the time stored with the failure, not up to now, so classification work adds
    // nothing to it.
    send.elapsed_ms = capped_elapsed_ms(failure.at - exchange.started);
    send.origin_class = origin_class;
    const CauseClassification cause = classify_io_error_chain(chain);
    const TransportClassification transport = classify_transport_error_chain(chain);
    if (d.on_authorization_diagnostic) send_diagnostic(d.on_authorization_diagnostic, send_record_json(send));
    if (d.on_authorization_cause_diagnostic) {
      send_diagnostic(d.on_authorization_cause_diagnostic, cause_record_json(cause));
    }
    // The io record depends on the transport classification having found an I/O error; otherwise
    // this channel receives nothing.
    if (d.on_authorization_io_diagnostic && transport.io) {
      send_diagnostic(d.on_authorization_io_diagnostic, io_record_json(*transport.io));
    }
    if (d.on_authorization_transport_diagnostic) {
      send_diagnostic(d.on_authorization_transport_diagnostic, transport_record_json(transport));
    }
  }
  if (progress && snapshot) send_diagnostic(d.on_authorization_connector_diagnostic, connector_record_json(*snapshot));
}

}  // namespace

// Accepts exactly 64 hexadecimal digits in either case. request_body depends on this, because it
// inserts the id into JSON unescaped.
bool is_valid_authorization_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

Result<std::string> authorized_operation_url(std::string_view page_url) {
  std::string origin = "null";
  if (auto url = Url::parse(page_url)) origin = url->origin().serialize();
  if (!is_allowed_origin(origin)) return err(authorization_texts::kOriginNotAllowed);
  return origin + std::string(kEndpointPath);
}

Result<Json> authorize_desktop_operation(const CallingWindow& window, std::string_view authorization_id,
                                         const Json& message, const AgentActivitySink& activity,
                                         const AuthorizationDiagnostics* diagnostics) {
  return authorize_desktop_operation(window, authorization_id, message, activity, diagnostics,
                                     AuthorizationOptions{});
}

Result<Json> authorize_desktop_operation(const CallingWindow& window, std::string_view authorization_id,
                                         const Json& message, const AgentActivitySink& activity,
                                         const AuthorizationDiagnostics* diagnostics,
                                         const AuthorizationOptions& options) {
  // The id, message, digest and origin checks all precede the request, so a call that fails one of
  // them sends nothing and produces no diagnostics record.
  if (!is_valid_authorization_id(authorization_id)) return err(authorization_texts::kInvalidAuthorizationId);
  if (!message.is_object()) return err(authorization_texts::kInvalidOperation);
  // The envelope fields are removed from a copy before hashing, so the digest covers exactly the
  // object returned on approval.
  Json operation = message;
  operation.erase("authorizationId");
  operation.erase("operationChannel");
  auto digest = operation_digest(operation);
  if (!digest) return err(digest.error());

  auto page_url = window.current_url();
  if (!page_url) return err(authorization_texts::kOriginUnavailable);
  auto endpoint = authorized_operation_url(*page_url);
  if (!endpoint) return err(endpoint.error());

  const OriginClass origin_class = classify_origin(*page_url);
  const AuthorizationDiagnostics* d = diagnostics;
  // True when any of the three header-based records is wanted; it decides whether the hooks
  // inspect headers at all.
  const bool response_reporter = has(d, &AuthorizationDiagnostics::on_authorization_response_diagnostic) ||
                                 has(d, &AuthorizationDiagnostics::on_authorization_mitigation_diagnostic) ||
                                 has(d, &AuthorizationDiagnostics::on_authorization_challenge_diagnostic);

  // Connection progress exists only when the page asked for the connector record.
  std::shared_ptr<ConnectorProgress> progress;
  std::optional<ConnectorProgressHooks> connector_hooks;
  // Dereferencing d inside this block is fine because has() returns false for null diagnostics.
  if (has(d, &AuthorizationDiagnostics::on_authorization_connector_diagnostic)) {
    progress = std::make_shared<ConnectorProgress>(d->include_connector_tcp_progress);
    connector_hooks.emplace(progress);
  }
  std::optional<ResponseReadTiming> timing;
  // Timing needs all three channels. Asking for the timing channel alone collects nothing.
  if (has(d, &AuthorizationDiagnostics::on_authorization_response_diagnostic) &&
      has(d, &AuthorizationDiagnostics::on_authorization_response_read_diagnostic) &&
      has(d, &AuthorizationDiagnostics::on_authorization_response_read_timing_diagnostic)) {
    timing.emplace();
    // progress is still null if the connector channel was not requested, and then the timing
    // record carries no connector snapshot.
    if (d->include_response_read_timing_connector) timing->progress = progress;
  }
  // Points into the two optionals above, so they must stay engaged and in place until the exchange
  // and the reports are done.
  DiagnosticsHooks hooks(connector_hooks ? &*connector_hooks : nullptr, timing ? &*timing : nullptr,
                         response_reporter, origin_class);

  HttpExchangeRequest request;
  request.url = std::move(*endpoint);
  request.headers = {"accept: */*", "content-type: application/json"};
  request.body = request_body(*digest, authorization_id);
  request.timeout = options.timeout;
  request.ca_file = options.ca_file;
  // Without diagnostics the request carries no hooks, and the exchange runs unobserved.
  if (d) request.hooks = &hooks;
  // TCP observation takes both the connector channel and the include_connector_tcp_progress
  // switch.
  request.observe_tcp = progress && progress->tcp_requested();
  if (timing) timing->start = ExchangeClock::now();
  auto exchange = perform_http_post(request);
  if (!exchange) return err(authorization_texts::kClientUnavailable);

  // The page gets one fixed error text whatever the transport failure was; the details go only to
  // the diagnostics channels.
  if (const auto* failure = std::get_if<ExchangeTransportFailure>(&exchange->outcome)) {
    if (d) report_transport_failure(*d, *exchange, *failure, origin_class, progress);
    return err(authorization_texts::kAuthorizationUnavailable);
  }

  // Case B: an answer arrived. Judge it first, then report why it did not approve.
  const auto& response = std::get<ExchangeResponse>(exchange->outcome);
  // Remains NotChecked for any status outside 200 to 299, since such a body is never judged. A 403
  // whose body says {"approved":true} is therefore still refused.
  ApprovalOutcome outcome = ApprovalOutcome::NotChecked;
  std::optional<FailureChain> read_failure;
  ExchangeClock::time_point read_failed_at;
  if (response.status >= 200 && response.status <= 299) {
    // A body that broke off is not parsed, even if part of it arrived. It counts as JsonError,
    // with the failure time recorded by the exchange.
    if (response.body_failure) {
      outcome = ApprovalOutcome::JsonError;
      read_failure = failure_chain_from_body(*response.body_failure);
      read_failed_at = response.body_failure->at;
    } else if (auto document = parse_json(response.body)) {
      outcome = approval_outcome(*document);
    } else {
      // The body arrived whole but is not JSON. The classifier reads it again to name the kind of
      // failure, and Syntax stands in when it names none.
      outcome = ApprovalOutcome::JsonError;
      read_failed_at = ExchangeClock::now();
      read_failure = failure_chain_from_json(classify_json_failure(response.body).value_or(JsonFailureClass::Syntax));
    }
  }
  // The only path that returns the operation. It sends no diagnostics, and the sink is tested
  // first because calling an empty std::function throws.
  if (outcome == ApprovalOutcome::Approved) {
    if (activity) activity(AgentActivity::Ping);
    return operation;
  }

  if (d) {
    // Statuses outside 100 to 599, such as 999, produce no response, mitigation, challenge or
    // timing record. The read record below does not depend on this.
    const bool status_reportable = response.status >= 100 && response.status <= 599;
    if (response_reporter && status_reportable) {
      if (d->on_authorization_response_diagnostic) {
        send_diagnostic(d->on_authorization_response_diagnostic,
                        response_record_json({response.status, outcome, origin_class, hooks.request_id}));
      }
      if (d->on_authorization_mitigation_diagnostic) {
        send_diagnostic(d->on_authorization_mitigation_diagnostic, mitigation_record_json(hooks.mitigation));
      }
      if (d->on_authorization_challenge_diagnostic && hooks.challenge) {
        send_diagnostic(d->on_authorization_challenge_diagnostic, challenge_record_json(*hooks.challenge));
      }
    }
    // read_failure is set only for a 2xx answer whose body could not be read or parsed, so a plain
    // refusal sends no read record.
    if (d->on_authorization_response_read_diagnostic && read_failure) {
      const ReadClassification read = classify_response_read_error(*read_failure);
      send_diagnostic(d->on_authorization_response_read_diagnostic, read_record_json(read));
      // Only a read that timed out gets a timing record, and only after its read record. If the
      // body read began 150 ms after the start and failed at 450 ms, the read time passed on is
      // 300 ms, counted from read_start.
      if (read.kind == "timeout" && response_reporter && status_reportable && timing && timing->read_start) {
        send_diagnostic(d->on_authorization_response_read_timing_diagnostic,
                        timing_record_json(timing->headers_elapsed_ms,
                                           capped_elapsed_ms(read_failed_at - *timing->read_start),
                                           timing->headers_snapshot));
      }
    }
  }
  // JsonError covers both a broken body read and invalid JSON. Every other outcome left here,
  // including an unchecked non-2xx status, gives the same "not authorized" text.
  if (outcome == ApprovalOutcome::JsonError) return err(authorization_texts::kInvalidResponse);
  return err(authorization_texts::kNotAuthorized);
}

// A missing type and a type that is not a string share one error. The match is exact and
// case-sensitive, and an empty accepted list refuses everything.
Result<std::string> check_operation_type(const Json& operation, std::initializer_list<std::string_view> accepted) {
  const Json* type = find_field(operation, "type");
  if (!type || !type->is_string()) return err(authorization_texts::kTypeMissing);
  const auto& text = type->get_ref<const std::string&>();
  for (std::string_view candidate : accepted) {
    if (text == candidate) return text;
  }
  return err(authorization_texts::kTypeNotAllowed);
}

// Wraps the overload with default options as a callable, so code that holds an OperationAuthorizer
// need not name the backend function. The lambda captures nothing and can be copied or kept
// freely.
OperationAuthorizer backend_authorizer() {
  return [](const CallingWindow& window, std::string_view authorization_id, const Json& message,
            const AgentActivitySink& activity, const AuthorizationDiagnostics* diagnostics) {
    return authorize_desktop_operation(window, authorization_id, message, activity, diagnostics);
  };
}

}  // namespace vaxo
