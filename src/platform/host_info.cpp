/*
 * Reads facts about the machine and the user's locale. The architecture is fixed when the program
 * is compiled; the other facts are asked for at each call, and the user's locale name comes from
 * GLib and goes through the same parser that other callers can use.
 */
#include "platform/host_info.hpp"

#include <glib.h>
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
  // One byte less than the buffer is offered, so the zeroed last byte still ends the text when the
  // name fills the rest.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return utf8_lossy(buf);
}

std::optional<std::string> language_tag(std::string_view locale_name) {
  std::string tag(locale_name.substr(0, locale_name.find_first_of(".@")));
  for (char& c : tag)
    if (c == '_') c = '-';
  // Two or three lower-case letters are required here, which turns away "C" (one letter) and
  // "POSIX" (five).
  const std::string_view language = std::string_view(tag).substr(0, tag.find('-'));
  bool valid = language.size() >= 2 && language.size() <= 3;
  for (char c : language) valid = valid && c >= 'a' && c <= 'z';
  for (char c : tag)
    valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  if (!valid || tag.ends_with('-')) return std::nullopt;
  return tag;
}

std::optional<std::string> user_language_tag() {
  const char* const* names = g_get_language_names();
  if (!names || !names[0]) return std::nullopt;
  return language_tag(names[0]);
}

}  // namespace vaxo
