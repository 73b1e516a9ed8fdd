#pragma once
// The one global logger: records carry a level and a target (the module path,
// e.g. "vaxo_security_desktop_lib::pty") and go to standard error, one per line.
// The filter uses comma-separated directives: a level alone, or a target prefix
// with an optional "=level", optionally followed by "/pattern" that messages
// must contain.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

struct Directive {
  std::optional<std::string> name;  // target prefix; none = every target
  Level level = Level::Trace;
};

class Filter {
 public:
  // Malformed directives are reported through `warn` (one line each) and skipped.
  static Filter parse(std::string_view spec, const std::function<void(const std::string&)>& warn = {});
  bool enabled(Level level, std::string_view target) const;
  bool matches(std::string_view message) const;
  // The most verbose level any directive admits.
  Level max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // sorted by name length, shortest first
  std::optional<std::string> pattern_;
};

enum class Style { Auto, Always, Never };
// "always" and "never" exactly; anything else (other case, other words, unset) is auto.
Style parse_style(const char* value);

using Sink = std::function<void(std::string_view line)>;

// Installs the process's logger. Returns false when one is already installed.
bool install(Filter filter, Style style);
// Reads the filter from VAXO_LOG (default "info") and the style from VAXO_LOG_STYLE.
bool install_from_environment();
// Tests only: replaces the installed logger and its output.
void install_for_test(Filter filter, Sink sink);
void uninstall_for_test();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace vaxo::log

namespace vaxo {
// Targets used across the program.
inline constexpr std::string_view kLogTarget = "vaxo_security_desktop_lib";
inline constexpr std::string_view kLogTargetPty = "vaxo_security_desktop_lib::pty";
inline constexpr std::string_view kLogTargetKeepAwake = "vaxo_security_desktop_lib::keep_awake";
inline constexpr std::string_view kLogTargetLifecycle = "vaxo_security_desktop_lib::lifecycle_diagnostics";
inline constexpr std::string_view kLogTargetChat = "vaxo_security_desktop_lib::vaxo_chat_window";
inline constexpr std::string_view kLogTargetNotifications = "vaxo_security_desktop_lib::notifications::plugin";
}  // namespace vaxo
