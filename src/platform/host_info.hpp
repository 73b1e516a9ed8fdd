#pragma once
// Facts about this machine, read from the running system. Texts are lossy
// UTF-8 (invalid bytes replaced).

#include <optional>
#include <string>
#include <string_view>

namespace vaxo {

// "x64" / "arm64" style names of this machine's architecture.
std::string_view desktop_arch();

// The kernel's release (uname(2)); none when uname fails. May be empty.
std::optional<std::string> kernel_release();

// The host's name (gethostname(2)); none when that fails.
std::optional<std::string> host_name();

}  // namespace vaxo
