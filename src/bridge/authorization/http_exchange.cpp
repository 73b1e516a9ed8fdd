/*
 * Runs one POST through libcurl and sorts the result into a response or a transport failure.
 * Curl's callbacks write into a Transfer owned by perform_http_post and call the hooks as events
 * happen; once the transfer ends, the outcome is built from that record. The end of the final
 * header block is the dividing point: an error before it is a transport failure, one after it a
 * body failure, unless the code itself cut the answer there. The header and body callbacks stop
 * curl by returning a count short of the input.
 */
#include "bridge/authorization/http_exchange.hpp"


#include <memory>

#include "bridge/curl_easy.hpp"

namespace vaxo {

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Everything the curl callbacks see and record for one exchange.
struct Transfer {
  CURL* easy = nullptr;
  HttpExchangeHooks* hooks = nullptr;
  std::size_t max_body = 0;

  bool connection_started = false;
  bool connected = false;
  bool tcp_connected = false;

  HttpHeaders block;  // the header block being read
  bool final_headers = false;
  // Set when on_header itself ends the transfer, so that curl's resulting error is not taken for a
  // body failure.
  bool cut_after_headers = false;
  long status = 0;
  ExchangeClock::time_point headers_at;
  std::optional<ExchangeClock::time_point> body_started;
  std::string body;
  bool over_cap = false;

  // Reached from three callbacks; the first to run reports the start and later calls do nothing.
  void start_connection() {
    if (connection_started) return;
    connection_started = true;
    if (hooks) hooks->connection_started();
  }
};

int on_resolver_start(void*, void*, void* user) {
  static_cast<Transfer*>(user)->start_connection();
  return 0;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  t->start_connection();
  curl_socket_t fd = open_cloexec_socket(*address);
  // Runs for each opened socket, so a host with several addresses can report more than one
  // attempt.
  if (fd != CURL_SOCKET_BAD && t->hooks) t->hooks->tcp_attempt();
  return fd;
}

void note_tcp_connected(Transfer* t) {
  // The debug message, on_prereq and the timer check after the transfer can all lead here, so the
  // flag limits the hook to one call.
  if (t->tcp_connected) return;
  t->tcp_connected = true;
  if (t->hooks) t->hooks->tcp_connected();
}

// Curl announces an established TCP connection with "Connected to HOST (IP)
// port N" before any TLS handshake begins.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type == CURLINFO_TEXT && std::string_view(data, size).starts_with("Connected to ")) {
    note_tcp_connected(static_cast<Transfer*>(user));
  }
  return 0;
}

// Curl calls this when the connection is ready and the request is still unsent; a result other
// than CURL_PREREQFUNC_OK would abort the transfer. TCP is noted before readiness so that the
// hooks see the stages in order.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->start_connection();
  if (!t->connected) {
    t->connected = true;
    note_tcp_connected(t);
    if (t->hooks) t->hooks->connection_ready();
  }
  return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // Without this return, fields sent after the body would be added to a block already handed to
  // the hook.
  if (t->final_headers) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    t->block.clear();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {  // an interim answer; the real one follows
      t->block.clear();
      return n;
    }
    t->final_headers = true;
    t->status = code;
    t->headers_at = ExchangeClock::now();
    if (t->hooks) t->hooks->headers_received(code, t->block, t->headers_at);
    if (code >= 200 && code <= 299) {
      t->body_started = ExchangeClock::now();
      if (t->hooks) t->hooks->body_read_started(*t->body_started);
      return n;
    }
    // Anything but 2xx is judged on its status alone: stop before its body.
    t->cut_after_headers = true;
    // Taking 0 bytes makes curl stop with a write error, which perform_http_post passes over
    // because of the flag.
    return 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->block.empty()) {
    // An obsolete folded continuation of the previous header.
    auto& value = t->block.back().value;
    // The fold becomes one space: a value "a" followed by a line of tab, space and "b" gives "a
    // b".
    value += ' ';
    value += trim_ows(line);
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->block.push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // A body of exactly max_body bytes passes; the chunk that would exceed it is refused whole, and
  // earlier chunks stay in body.
  if (t->body.size() + n > t->max_body) {
    t->over_cap = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

// The pointers refer into headers, so they hold only while that vector lives unchanged.
std::vector<const HttpHeader*> find_headers(const HttpHeaders& headers, std::string_view name) {
  std::vector<const HttpHeader*> found;
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool equal = true;
    for (std::size_t i = 0; i < name.size() && equal; ++i) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
      equal = lower(h.name[i]) == lower(name[i]);
    }
    if (equal) found.push_back(&h);
  }
  return found;
}

Result<HttpExchange> perform_http_post(const HttpExchangeRequest& request) {
  if (!curl_ready()) return err("HTTP client could not be initialised");
  CurlEasy easy(curl_easy_init());
  if (!easy) return err("HTTP client could not be created");

  std::optional<CurlSlist> header_list = curl_header_list(request.headers);
  if (!header_list) return err("HTTP client could not be created");

  // Curl keeps raw pointers to this object, the header list and the request body without copying
  // them, so all three must outlive curl_easy_perform.
  Transfer transfer;
  transfer.easy = easy.get();
  transfer.hooks = request.hooks;
  transfer.max_body = request.max_body;

  CURL* e = easy.get();
  bool ok = set_exchange_options(e, request.url, "http,https", request.timeout, request.ca_file);
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  // Through an HTTPS proxy, the proxy's answer to CONNECT is not the backend's.
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_POST, 1L));
  set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data()));
  set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list->get()));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, on_resolver_start));
  set(curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, &transfer));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &transfer));
  set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq));
  set(curl_easy_setopt(e, CURLOPT_PREREQDATA, &transfer));
  if (!ok) return err("HTTP client could not be configured");
  if (request.observe_tcp) {
    const bool observing = curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, on_debug) == CURLE_OK &&
                           curl_easy_setopt(e, CURLOPT_DEBUGDATA, &transfer) == CURLE_OK &&
                           curl_easy_setopt(e, CURLOPT_VERBOSE, 1L) == CURLE_OK;
    // A failure here costs the observation, not the exchange, which goes on without it.
    if (!observing) {
      curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
      if (request.hooks) request.hooks->tcp_observation_unavailable();
    }
  }

  HttpExchange exchange;
  exchange.started = ExchangeClock::now();
  const CURLcode rc = curl_easy_perform(e);
  const auto ended = ExchangeClock::now();
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);

  if (transfer.final_headers) {
    ExchangeResponse response;
    response.status = transfer.status;
    response.headers = std::move(transfer.block);
    response.headers_at = transfer.headers_at;
    response.body_started = transfer.body_started;
    // For a cut answer rc holds the error caused by the cut, so it is ignored and the body stays
    // empty.
    if (!transfer.cut_after_headers) {
      response.body = std::move(transfer.body);
      if (rc != CURLE_OK) {
        // The part of the body read so far is kept next to the failure; a time-out midway through
        // a 200 answer yields both.
        response.body_failure = ExchangeBodyFailure{rc, static_cast<int>(os_errno), transfer.over_cap, ended};
      }
    }
    exchange.outcome = std::move(response);
    return exchange;
  }

  ExchangeTransportFailure failure;
  // Success reported without final headers is turned into an error code, so that a failure does
  // not carry CURLE_OK.
  failure.code = rc == CURLE_OK ? CURLE_GOT_NOTHING : rc;
  failure.os_errno = static_cast<int>(os_errno);
  failure.connected = transfer.connected;
  // Curl notes a connect time only once a connection was made.
  curl_off_t connect_time = 0;
  // When TCP connects but TLS fails, on_prereq does not run, so without TCP observation this timer
  // is what shows the connection.
  if (!transfer.tcp_connected && curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK &&
      connect_time > 0) {
    note_tcp_connected(&transfer);
  }
  failure.tcp_connected = transfer.tcp_connected;
  failure.at = ended;
  // A time-out abandons the attempt rather than failing it: its end stays open.
  if (transfer.hooks && transfer.connection_started && !transfer.connected && rc != CURLE_OPERATION_TIMEDOUT) {
    // Pairs with connection_started: an exchange that failed before a connection began, say on a
    // malformed URL, reports no end.
    transfer.hooks->connection_failed();
  }
  exchange.outcome = failure;
  return exchange;
}

}  // namespace vaxo
