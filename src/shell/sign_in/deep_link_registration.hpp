#pragma once
// Registers the program as the desktop's handler of its link schemes: a
// desktop entry "com.vaxo.security.desktop" (the desktop app id, which is also
// the windows' class) in the user's applications folder (replaced atomically;
// Exec runs this very executable with the link), then
// `xdg-mime default` for each scheme, run without a shell. A development build
// writes an entry of its own and never takes the handler from another entry.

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

// One argument of an Exec line as the Desktop Entry format wants it: quoted
// only when it holds a reserved character (space, tab, newline, quotes,
// backslash, < > ~ | & ; $ * ? # ( ) or backtick; or is empty), with `"`, "`",
// "$" and "\" escaped inside the quotes; "%" doubled; then the value escapes
// of the file ("\\", "\n", "\t", "\r"). Launchers that split Exec at
// spaces without reading quotes (xdg-open's generic mode) need the plain form.
std::string desktop_exec_argument(std::string_view argument);

struct DesktopEntry {
  std::string name;        // the program's name
  std::string executable;  // absolute path
  std::vector<std::string> schemes;
  std::string wm_class;  // the windows' class (StartupWMClass); empty: none written
};

// The whole entry text: Exec is the executable (quoted where it must be) then
// " %u"; MimeType lists "x-scheme-handler/<scheme>;" for each scheme.
std::string desktop_entry_text(const DesktopEntry& entry);

// A development build's entry: its own desktop id, so it never rewrites the
// installed program's entry.
inline constexpr std::string_view kDevelopmentDesktopEntryName = "com.vaxo.security.development.desktop";

struct SchemeRegistration {
  std::filesystem::path applications;  // e.g. $XDG_DATA_HOME/applications
  DesktopEntry entry;
  std::string entry_name{kDesktopEntryName};
  // Become the default handler only when no other entry is (development builds).
  bool default_only_when_unset = false;
  std::chrono::milliseconds helper_limit{10000};
};

// The registration this build makes: the entry named after the build's
// desktop app id, with that id as its StartupWMClass; the installed program's
// entry is the default handler, a development build's own entry takes the
// default only when no handler is set.
SchemeRegistration own_scheme_registration(std::filesystem::path applications, DesktopEntry entry);

// Writes the entry `entry_name`, then makes it the default handler of `scheme`
// (with `default_only_when_unset`, only when `xdg-mime query default` names no
// other entry). A missing `xdg-mime`, one that fails or a non-zero status is
// an error with its cause.
Status register_scheme_handler(const SchemeRegistration& registration, std::string_view scheme);

// The user's applications folder ($XDG_DATA_HOME, else ~/.local/share, then
// "applications"); absent when neither variable is usable.
std::optional<std::filesystem::path> user_applications_folder();

}  // namespace vaxo
