#pragma once
// One HTTP POST over libcurl with the rules the backend exchange needs: a bound
// over the whole exchange, no redirects, http and https only, TLS verified
// against the system store, no headers beyond the ones given, a non-2xx answer
// cut off at the end of its headers, the body capped. Everything a diagnostic
// may want to know is recorded as it happens: when the connection began, when
// it was ready, the final header block and its arrival, the start of the body
// read, and for a failure curl's result code, the OS error and how far it got.

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace vaxo {

using ExchangeClock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxExchangeBody = 64 * 1024;

struct HttpHeader {
  std::string name;   // as sent
  std::string value;  // without surrounding spaces and tabs, raw bytes
};
using HttpHeaders = std::vector<HttpHeader>;

// Hooks into one exchange as it runs. All run on the thread that performs the
// exchange, from inside curl; none may block.
class HttpExchangeHooks {
 public:
  virtual ~HttpExchangeHooks() = default;
  // A new connection begins (name resolution starts, or the first socket opens).
  virtual void connection_started() {}
  // A TCP socket was opened and its connect begins.
  virtual void tcp_attempt() {}
  // A TCP connection was established. Reported as it happens only when the
  // request asks for TCP observation; otherwise at the latest when the
  // exchange ends, as far as curl's timers tell.
  virtual void tcp_connected() {}
  // TCP observation was asked for but could not be installed.
  virtual void tcp_observation_unavailable() {}
  // The connection is established (TCP and TLS) and the request is about to go.
  virtual void connection_ready() {}
  // The final header block ended.
  virtual void headers_received(long /*status*/, const HttpHeaders&, ExchangeClock::time_point) {}
  // The body of a 2xx answer begins to be read.
  virtual void body_read_started(ExchangeClock::time_point) {}
  // The exchange ended without a connection being established (not called on
  // a time-out, which abandons the connection instead of failing it).
  virtual void connection_failed() {}
};

struct HttpExchangeRequest {
  std::string url;
  std::vector<std::string> headers;  // "name: value" lines
  std::string body;
  std::chrono::milliseconds timeout{8000};
  std::size_t max_body = kMaxExchangeBody;
  // Trust this CA bundle instead of the system store (tests only).
  std::string ca_file;
  HttpExchangeHooks* hooks = nullptr;
  // Watch curl's own connection messages to see the moment TCP connects (it
  // is otherwise not told apart from the TLS handshake). Costs curl's verbose
  // message formatting, so only on request.
  bool observe_tcp = false;
};

// No response arrived.
struct ExchangeTransportFailure {
  CURLcode code = CURLE_OK;
  int os_errno = 0;            // CURLINFO_OS_ERRNO: 0 when none was recorded
  bool connected = false;      // the connection was established before the failure
  bool tcp_connected = false;  // a TCP connection was established
  ExchangeClock::time_point at;
};

// The answer's headers arrived, but its body could not be read whole.
struct ExchangeBodyFailure {
  CURLcode code = CURLE_OK;
  int os_errno = 0;
  bool over_cap = false;  // the body was larger than max_body
  ExchangeClock::time_point at;
};

struct ExchangeResponse {
  long status = 0;
  HttpHeaders headers;  // the final header block
  ExchangeClock::time_point headers_at;
  // Only 2xx bodies are read; other answers end at their headers.
  std::optional<ExchangeClock::time_point> body_started;
  std::string body;
  std::optional<ExchangeBodyFailure> body_failure;
};

struct HttpExchange {
  ExchangeClock::time_point started;  // just before the request was sent
  std::variant<ExchangeTransportFailure, ExchangeResponse> outcome;
};

// Performs the POST. Fails only when the client cannot be set up.
Result<HttpExchange> perform_http_post(const HttpExchangeRequest& request);

// Headers named `name` (ASCII case-insensitive), in order.
std::vector<const HttpHeader*> find_headers(const HttpHeaders& headers, std::string_view name);

}  // namespace vaxo
