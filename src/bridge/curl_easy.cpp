/*
 * Sets up libcurl handles, header lists and sockets for an exchange. Failures come back as values:
 * an empty optional, false or CURL_SOCKET_BAD. The global initialisation runs once whichever
 * thread asks first, and its result is kept for later calls.
 */
#include "bridge/curl_easy.hpp"

#include <sys/socket.h>

#include <mutex>

#include "platform/socket_calls.hpp"
#include "support/url.hpp"

namespace vaxo {

std::optional<CurlSlist> curl_header_list(const std::vector<std::string>& lines) {
  CurlSlist list;
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return std::nullopt;  // `list` still owns what it held
    (void)list.release();
    // Append returns the head, which stays the same from the second line on; without the release,
    // reset would free the very list it is given.
    list.reset(next);
  }
  return list;
}

bool curl_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

bool set_exchange_options(CURL* easy, const std::string& url, const char* protocols,
                          std::chrono::milliseconds timeout, const std::string& ca_file) {
  const auto parsed = Url::parse(url);
  const bool loopback = parsed && parsed->host() && is_loopback_host(*parsed->host());
  bool ok = true;
  // One refusal keeps ok false, though later options are still set.
  const auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  // Left unset, libcurl uses its default certificates.
  if (!ca_file.empty()) set(curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str()));
  if (loopback) set(curl_easy_setopt(easy, CURLOPT_NOPROXY, "*"));
  return ok;
}

curl_socket_t open_cloexec_socket(const curl_sockaddr& address) {
  UniqueFd fd = open_socket(address.family, address.socktype, address.protocol);
  // Ownership passes to the caller, so fd must not close it.
  return fd ? fd.release() : CURL_SOCKET_BAD;
}

}  // namespace vaxo
