/*
 * Turns a program name, executable path and scheme list into a desktop entry file and has xdg-mime
 * point a scheme at it. The text builders are pure; register_scheme_handler does the disk and
 * process work and stops at the first failure. The entry must be on disk before xdg-mime is told
 * its name. Each call rewrites the whole entry, which lists every scheme, so registering several
 * schemes one by one ends with the same file.
 */
#include "shell/sign_in/deep_link_registration.hpp"

#include <optional>
#include <system_error>

#include "config/main_window.hpp"
#include "platform/atomic_file.hpp"
#include "platform/folders.hpp"
#include "platform/process_jobs/child_launch.hpp"
#include "support/utf8.hpp"

namespace vaxo {

namespace {

// The value escapes of a desktop entry string.
std::string value_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string desktop_exec_argument(std::string_view argument) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : argument) {
    // Inside quotes these four characters still have a meaning, so each gets a backslash. "%"
    // needs no quotes but is doubled, since a single one starts a field code such as %u: /opt/50%
    // becomes /opt/50%%.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  // The second layer of escaping doubles the backslashes just added: /opt/$x is first "/opt/\$x"
  // and reaches the file as "/opt/\\$x". The order matters, because a reader undoes the value
  // escapes before the quoting.
  return value_escape(out);
}

std::string desktop_entry_text(const DesktopEntry& entry) {
  std::string mime;
  // The semicolon ends each item, the last included: schemes a and b give
  // x-scheme-handler/a;x-scheme-handler/b;
  for (const auto& scheme : entry.schemes) mime += "x-scheme-handler/" + scheme + ";";
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + value_escape(entry.name) + "\n";
  text += "Exec=" + desktop_exec_argument(entry.executable) + " %u\n";
  text += "Icon=" + std::string(kDesktopIconName) + "\n";
  text += "Terminal=false\n";
  text += "NoDisplay=false\n";
  text += "Categories=Network;\n";
  text += "MimeType=" + mime + "\n";
  if (!entry.wm_class.empty()) text += "StartupWMClass=" + value_escape(entry.wm_class) + "\n";
  return text;
}

Status register_scheme_handler(const SchemeRegistration& registration, std::string_view scheme) {
  const DesktopEntry& entry = registration.entry;
  // The empty test comes first because front() on an empty string is undefined. A relative path is
  // refused, as the desktop would start the entry from some other folder.
  if (entry.executable.empty() || entry.executable.front() != '/')
    return err("the path of the running program is unknown");
  if (!utf8_valid(entry.executable))
    return err("the path of the running program is not valid UTF-8: " + utf8_lossy(entry.executable));
  std::error_code ec;
  std::filesystem::create_directories(registration.applications, ec);
  if (ec) return err("cannot create " + registration.applications.string() + ": " + ec.message());
  const auto path = registration.applications / registration.entry_name;
  if (auto written = replace_file_atomically(path, desktop_entry_text(entry),
                                             unique_temp_name(".com.vaxo.security-", ".tmp"));
      !written) {
    return err("cannot write " + path.string() + ": " + written.error());
  }
  const std::string mime_type = "x-scheme-handler/" + std::string(scheme);
  if (registration.default_only_when_unset) {
    // The time limit applies to each helper run separately, so this branch can take up to twice
    // helper_limit.
    auto current = run_program_output({"xdg-mime", "query", "default", mime_type}, registration.helper_limit, 4096);
    if (!current) return err(current.error());
    if (current->status != 0) return err("xdg-mime exited with status " + std::to_string(current->status));
    std::string handler = current->stdout_text;
    while (!handler.empty() && (handler.back() == '\n' || handler.back() == ' ')) handler.pop_back();
    // An empty answer means no handler is set, and our own name means an earlier run set it; both
    // go on to set the default. Another entry's name counts as success.
    if (!handler.empty() && handler != registration.entry_name) return {};  // another entry's: left as it is
  }
  auto status = run_program({"xdg-mime", "default", registration.entry_name, mime_type}, registration.helper_limit);
  if (!status) return err(status.error());
  if (*status != 0) return err("xdg-mime exited with status " + std::to_string(*status));
  return {};
}

SchemeRegistration own_scheme_registration(std::filesystem::path applications, DesktopEntry entry) {
  SchemeRegistration registration;
  registration.applications = std::move(applications);
  registration.entry = std::move(entry);
  registration.entry.wm_class = std::string(kDesktopAppId);
  registration.entry_name = std::string(kDesktopAppId) + ".desktop";
#ifdef VAXO_DEVELOPMENT
  registration.default_only_when_unset = true;
#endif
  return registration;
}

std::optional<std::filesystem::path> user_applications_folder() {
  // The application-data folder is the data home joined with our identifier.
  auto data = app_data_folder();
  if (!data) return std::nullopt;
  // The parent of the application-data folder is the data home itself, which desktop entries of
  // all programs share.
  return data->parent_path() / "applications";
}

}  // namespace vaxo
