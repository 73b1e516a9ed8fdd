#pragma once
// What every libcurl exchange of the program shares: owners for the easy
// handle and header lists, the one global initialisation, the loopback test
// that decides proxy bypass and plain-http allowances, and sockets opened
// close-on-exec (curl's own are not, and a command started meanwhile would
// inherit them).

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vaxo {

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A header list holding `lines` ("Name: value") in order; none when an
// allocation failed. No lines give an empty (null) list.
std::optional<CurlSlist> curl_header_list(const std::vector<std::string>& lines);

// curl_global_init, once per process; false when it failed.
bool curl_ready();

bool is_loopback_host(const std::string& host);

// What every exchange sets on its handle: `url` over `protocols` only
// ("https" or "http,https"), no redirect followed, no signals, the whole
// exchange within `timeout`, the peer's certificate and name checked (against
// `ca_file` when it is not empty), and a loopback host never reached through
// a proxy from the environment. False when curl refused an option.
bool set_exchange_options(CURL* easy, const std::string& url, const char* protocols,
                          std::chrono::milliseconds timeout, const std::string& ca_file);

// A socket for `address`, close-on-exec; CURL_SOCKET_BAD on failure.
curl_socket_t open_cloexec_socket(const curl_sockaddr& address);

}  // namespace vaxo
