#pragma once
// The page's words for a failure, common to the bridge's wings:
// "<what failed>: <detail>", the detail usually the system's message for the
// errno the platform layer reported.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "support/os_error.hpp"

namespace vaxo::bridge_texts {

inline std::string failed(std::string_view what, std::string_view detail) {
  return fmt::format("{}: {}", what, detail);
}
inline std::string failed(std::string_view what, int os_code) { return failed(what, os_error_text(os_code)); }
inline std::string failed(std::string_view what, const OsError& error) { return failed(what, error.code); }

}  // namespace vaxo::bridge_texts
