#include "platform/host_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>

#include "support/utf8.hpp"

namespace vaxo {

std::string_view desktop_arch() {
#if defined(__x86_64__)
  return "x64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "x86";
#else
  return "unknown";
#endif
}

std::optional<std::string> kernel_release() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return utf8_lossy(u.release);
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return utf8_lossy(buf);
}

}  // namespace vaxo
