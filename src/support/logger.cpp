/*
 * Turns a filter spec into directives and writes the log records they admit to standard error or a
 * test sink. A record first meets an atomic level ceiling, then the installed logger's filter
 * under one mutex, and its text is formatted by the caller before the final check and output.
 * Installing a logger updates the ceiling and the logger together under that mutex. Until one is
 * installed, records are dropped.
 */
#include "support/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace vaxo::log {
namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Yields one piece more than there are separators, empty ones included, so even an empty input
// gives one piece and `slash[0]` in Filter::parse exists. The pieces are views into `s`, which
// must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

struct Logger {
  Filter filter;
  bool colour = false;
  Sink sink;  // empty: standard error
};

std::mutex g_mutex;                 // guards g_logger replacement and output
std::shared_ptr<const Logger> g_logger;
std::atomic<int> g_max_level{0};    // fast path: nothing above this is ever logged

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    default: return "\x1b[36m";
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// For "info,net=warn,net::tls=debug/retry" this gives Info for every target, Warn for "net", Debug
// for "net::tls", and the pattern "retry". A bare word that is no level becomes a target prefix at
// Trace, as does "net=" with nothing after the sign.
Filter Filter::parse(std::string_view spec, const std::function<void(const std::string&)>& warn) {
  auto report = [&](const std::string& line) {
    if (warn) warn(line);
  };
  Filter f;
  auto slash = split(spec, '/');
  if (slash.size() > 2) {
    report(fmt::format("warning: invalid logging spec '{}', ignoring it (too many '/'s)", spec));
  } else {
    for (auto raw : split(slash[0], ',')) {
      std::string item = trim(raw);
      if (item.empty()) continue;
      auto parts = split(item, '=');
      if (parts.size() == 1) {
        if (auto level = parse_level(parts[0])) {
          f.directives_.push_back({std::nullopt, *level});
        } else {
          f.directives_.push_back({std::string(parts[0]), Level::Trace});
        }
      } else if (parts.size() == 2) {
        std::string name = trim(parts[0]);
        std::string level_text = trim(parts[1]);
        if (level_text.empty()) {
          f.directives_.push_back({name, Level::Trace});
        } else if (auto level = parse_level(level_text)) {
          f.directives_.push_back({name, *level});
        } else {
          report(fmt::format("warning: invalid logging spec '{}', ignoring it", level_text));
        }
      } else {
        report(fmt::format("warning: invalid logging spec '{}', ignoring it", item));
      }
    }
    if (slash.size() == 2) f.pattern_ = std::string(slash[1]);
  }
  // No directive at all (an empty or wholly malformed spec): errors only.
  if (f.directives_.empty()) f.directives_.push_back({std::nullopt, Level::Error});
  // The sort must be stable: enabled() walks backwards, so among names of equal length the one
  // written last is met first. With "info,debug" both are nameless and Debug decides.
  std::stable_sort(f.directives_.begin(), f.directives_.end(), [](const Directive& a, const Directive& b) {
    return (a.name ? a.name->size() : 0) < (b.name ? b.name->size() : 0);
  });
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The longest matching prefix decides; later directives of equal length win.
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    // A plain text prefix, so "net" also covers "network". The first match settles the answer even
    // when it refuses: with "info,net=warn", an Info record for "net::dns" is dropped and never
    // falls back to the general Info.
    if (!it->name || target.substr(0, it->name->size()) == *it->name) {
      return level != Level::Off && static_cast<int>(level) <= static_cast<int>(it->level);
    }
  }
  return false;
}

bool Filter::matches(std::string_view message) const {
  return !pattern_ || message.find(*pattern_) != std::string_view::npos;
}

Level Filter::max_level() const {
  int best = 0;
  for (const auto& d : directives_) best = std::max(best, static_cast<int>(d.level));
  return static_cast<Level>(best);
}

Style parse_style(const char* value) {
  if (!value) return Style::Auto;
  std::string_view v(value);
  if (v == "always") return Style::Always;
  if (v == "never") return Style::Never;
  return Style::Auto;
}

static bool install_logger(std::shared_ptr<const Logger> logger, bool replace) {
  std::lock_guard lock(g_mutex);
  if (g_logger && !replace) return false;
  // Zero, used when there is no logger, makes the lock-free test in enabled() turn away every real
  // level.
  g_max_level.store(logger ? static_cast<int>(logger->filter.max_level()) : 0, std::memory_order_release);
  g_logger = std::move(logger);
  return true;
}

bool install(Filter filter, Style style) {
  auto logger = std::make_shared<Logger>();
  logger->filter = std::move(filter);
  // Auto colours only when standard error is a terminal, so redirected output stays free of escape
  // codes.
  logger->colour = style == Style::Always || (style == Style::Auto && isatty(STDERR_FILENO) == 1);
  return install_logger(std::move(logger), false);
}

bool install_from_environment() {
  const char* spec = std::getenv("VAXO_LOG");
  auto warn = [](const std::string& line) { fmt::print(stderr, "{}\n", line); };
  // An unset variable means "info", but one set to an empty string reaches the parser as an empty
  // spec and yields errors only. Parse warnings go straight to standard error because the logger
  // is not installed yet.
  return install(Filter::parse(spec ? spec : "info", warn), parse_style(std::getenv("VAXO_LOG_STYLE")));
}

void install_for_test(Filter filter, Sink sink) {
  auto logger = std::make_shared<Logger>();
  logger->filter = std::move(filter);
  logger->sink = std::move(sink);
  install_logger(std::move(logger), true);
}

void uninstall_for_test() { install_logger(nullptr, true); }

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(g_mutex);
  return g_logger && g_logger->filter.enabled(level, target);
}

// Filters again because the logger may have been replaced since the caller's enabled() check, and
// because the pattern can only be tested on the finished message.
void write(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mutex);
  if (!g_logger || !g_logger->filter.enabled(level, target) || !g_logger->filter.matches(message)) return;
  std::string line;
  if (g_logger->colour) {
    line = fmt::format("\x1b[2m[\x1b[0m{} {}{:<5}\x1b[0m {}\x1b[2m]\x1b[0m {}\n", timestamp(), level_colour(level),
                       level_name(level), target, message);
  } else {
    line = fmt::format("[{} {:<5} {}] {}\n", timestamp(), level_name(level), target, message);
  }
  if (g_logger->sink) {
    // Runs with g_mutex held, which is not recursive, so a sink must not log through this logger
    // itself. It receives the line with its trailing newline.
    g_logger->sink(line);
    return;
  }
  // One write per record so that lines from several threads never interleave.
  std::string_view rest = line;
  // A write may take only part of the line, so the loop sends what remains. On an error the rest
  // of the record is dropped.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vaxo::log
