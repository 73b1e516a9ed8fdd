#pragma once
// Registers the program as the desktop's handler of its link schemes: a
// desktop entry "com.vaxo.security.desktop" in the user's applications folder
// (replaced atomically; Exec runs this very executable with the link), then
// `xdg-mime default` for each scheme, run without a shell.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vaxo {

inline constexpr std::string_view kDesktopEntryName = "com.vaxo.security.desktop";
inline constexpr std::string_view kDesktopIconName = "com.vaxo.security";

// One argument of an Exec line as the Desktop Entry format wants it: always
// double-quoted, with `"`, "`", "$" and "\" escaped inside the quotes, "%"
// doubled, then the value escapes of the file ("\\", "\n", "\t", "\r").
std::string desktop_exec_argument(std::string_view argument);

struct DesktopEntry {
  std::string name;        // the program's name
  std::string executable;  // absolute path
  std::vector<std::string> schemes;
};

// The whole entry text: Exec is the quoted executable then " %u";
// MimeType lists "x-scheme-handler/<scheme>;" for each scheme.
std::string desktop_entry_text(const DesktopEntry& entry);

struct SchemeRegistration {
  std::filesystem::path applications;  // e.g. $XDG_DATA_HOME/applications
  DesktopEntry entry;
  std::chrono::milliseconds helper_limit{10000};
};

// Writes the entry, then makes it the default handler of `scheme`. A missing
// `xdg-mime`, one that fails or a non-zero status is an error with its cause.
Status register_scheme_handler(const SchemeRegistration& registration, std::string_view scheme);

// The user's applications folder ($XDG_DATA_HOME, else ~/.local/share, then
// "applications"); absent when neither variable is usable.
std::optional<std::filesystem::path> user_applications_folder();

}  // namespace vaxo
