#pragma once
// One HTTP GET for the updater (a manifest or a package) over libcurl: the
// given headers and a bound over the whole transfer, no redirects, TLS
// verified against the system store, the body collected in memory up to a
// cap, only a 2xx answer counts. The same conventions as the backend exchange:
// no signals, sockets close-on-exec, no proxy for loopback addresses.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace vaxo {

using UpdateHeaders = std::vector<std::pair<std::string, std::string>>;

struct UpdateFetchRequest {
  std::string url;
  UpdateHeaders headers;
  std::chrono::milliseconds timeout{30000};
  std::size_t max_body = 1024 * 1024;
  // Plain http is accepted only for a loopback host, and only when set
  // (development builds); https always.
  bool allow_loopback_http = false;
  // Trust this CA bundle instead of the system store (tests only).
  std::string ca_file;
  // When it becomes true the transfer is abandoned (the program is exiting).
  const std::atomic<bool>* cancel = nullptr;
  // Told the bytes received so far and the whole size when the answer gave
  // it; answering false abandons the transfer (the user cancelled).
  std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
};

// Whether `url` may be fetched under these rules; the error says why not.
Status check_update_url(const std::string& url, bool allow_loopback_http);

// The body of a 2xx answer. Errors: the URL refused, the transfer failing
// (curl's text), a status outside 2xx, a body over the cap, a cancel.
Result<std::string> fetch_update_resource(const UpdateFetchRequest& request);

// The URL as errors show it: without its query and fragment, which may carry
// access tokens.
std::string url_for_display(const std::string& url);

}  // namespace vaxo
