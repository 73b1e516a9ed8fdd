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

// The BCP 47 tag of a POSIX locale name ("de_AT.UTF-8@euro" is "de-AT"). None
// for the C and POSIX locales (and "C.UTF-8"), which name no language, and for
// a name that makes no tag.
std::optional<std::string> language_tag(std::string_view locale_name);

// The tag of the user's first language, from LANGUAGE, LC_ALL, LC_MESSAGES and
// LANG as GLib reads them; none under the C locale.
std::optional<std::string> user_language_tag();

}  // namespace vaxo
