/*
 * Fetches one update resource over libcurl into memory and turns each way it can end into a
 * Result. The URL rule is checked first, then an easy handle is configured, and curl_easy_perform
 * blocks while libcurl calls back into on_body, on_progress and on_open_socket. The callbacks
 * share one Transfer on the caller's stack, which holds the body, the cap and the reasons to stop.
 * Afterwards the curl code, the over_cap flag and the HTTP status together decide between the body
 * and an error text.
 */
#include "shell/update/update_fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "bridge/curl_easy.hpp"
#include "support/url.hpp"

namespace vaxo {

namespace {

struct Transfer {
  std::size_t max_body = 0;
  std::string body;
  bool over_cap = false;
  const std::atomic<bool>* cancel = nullptr;
  std::function<bool(std::uint64_t, std::optional<std::uint64_t>)> progress;
};

// Returning less than n makes libcurl fail the transfer with a write error, so over_cap records
// the real cause. The body never grows past max_body, so the subtraction cannot wrap: with a cap
// of 100 and 90 bytes held, a chunk of 10 fits and one of 11 stops the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t->max_body - t->body.size()) {
    t->over_cap = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes libcurl end with CURLE_ABORTED_BY_CALLBACK; the exit flag and a
  // progress function answering false both take this route.
  if (t->cancel != nullptr && t->cancel->load(std::memory_order_acquire)) return 1;
  if (t->progress) {
    std::optional<std::uint64_t> whole;
    // libcurl reports 0 while the size is unknown, which is passed on as no total.
    if (total > 0) whole = static_cast<std::uint64_t>(total);
    if (!t->progress(received > 0 ? static_cast<std::uint64_t>(received) : 0, whole)) return 1;
  }
  return 0;
}

curl_socket_t on_open_socket(void*, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  return open_cloexec_socket(*address);
}

}  // namespace

// Without either character find_first_of gives npos and the whole text is kept; "/pkg?key=1#x"
// becomes "/pkg".
std::string url_for_display(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

Status check_update_url(const std::string& url, bool allow_loopback_http) {
  auto parsed = Url::parse(url);
  if (!parsed) return err(fmt::format("Invalid update URL {}: {}", url_for_display(url), parsed.error()));
  if (parsed->scheme() == "https") return {};
  if (parsed->scheme() == "http" && allow_loopback_http && parsed->host() && is_loopback_host(*parsed->host())) {
    return {};
  }
  return err(fmt::format("Update URL {} is not https", url_for_display(url)));
}

Result<std::string> fetch_update_resource(const UpdateFetchRequest& request) {
  if (auto allowed = check_update_url(request.url, request.allow_loopback_http); !allowed) {
    return err(allowed.error());
  }
  if (!curl_ready()) return err("HTTP client could not be initialised");
  CurlEasy easy(curl_easy_init());
  if (!easy) return err("HTTP client could not be created");

  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) lines.push_back(name + ": " + value);
  std::optional<CurlSlist> header_list = curl_header_list(lines);
  if (!header_list) return err("HTTP client could not be created");

  Transfer transfer;
  transfer.max_body = request.max_body;
  transfer.cancel = request.cancel;
  transfer.progress = request.progress;

  // libcurl keeps pointers to the header list and the Transfer, not copies, so both must live
  // until curl_easy_perform returns.
  CURL* e = easy.get();
  bool ok = set_exchange_options(e, request.url, request.allow_loopback_http ? "http,https" : "https",
                                 request.timeout, request.ca_file);
  // The first failure sticks: later options are still set, but ok stays false.
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list->get()));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket));
  set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress));
  set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer));
  // Anything but 2xx fails without its body being read.
  set(curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L));
  if (!ok) return err("HTTP client could not be configured");

  const CURLcode rc = curl_easy_perform(e);
  const std::string shown = url_for_display(request.url);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // CURLOPT_FAILONERROR acts on 400 and above; a 304, say, still ends as CURLE_OK and is refused
    // here.
    if (status < 200 || status > 299) return err(fmt::format("{} answered with HTTP status {}", shown, status));
    return std::move(transfer.body);
  }
  // Tested before the curl code, which would only describe a generic write error.
  if (transfer.over_cap) {
    return err(fmt::format("The answer from {} is larger than {} bytes", shown, request.max_body));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return err("The update request was cancelled");
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return err(fmt::format("{} answered with HTTP status {}", shown, status));
  }
  return err(fmt::format("Could not fetch {}: {}", shown, curl_easy_strerror(rc)));
}

}  // namespace vaxo
