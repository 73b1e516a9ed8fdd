#include "bridge/curl_easy.hpp"

#include <sys/socket.h>

#include <mutex>

#include "platform/socket_calls.hpp"

namespace vaxo {

std::optional<CurlSlist> curl_header_list(const std::vector<std::string>& lines) {
  CurlSlist list;
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return std::nullopt;  // `list` still owns what it held
    (void)list.release();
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

curl_socket_t open_cloexec_socket(const curl_sockaddr& address) {
  UniqueFd fd = open_socket(address.family, address.socktype, address.protocol);
  return fd ? fd.release() : CURL_SOCKET_BAD;
}

}  // namespace vaxo
