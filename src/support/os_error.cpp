#include "support/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace vaxo {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not point into buf.
  const char* message = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", message, code);
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace vaxo
