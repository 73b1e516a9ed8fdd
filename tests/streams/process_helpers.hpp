#pragma once
// Helpers for tests that run real processes: reading a job's pipes with a
// deadline and looking processes up in /proc.

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vaxo::test {

// The state letter of a process in /proc, or nullopt when it is gone.
inline std::optional<char> process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

// Alive: present and neither a zombie nor dead.
inline bool process_alive(pid_t pid) {
  const auto s = process_state(pid);
  return s && *s != 'Z' && *s != 'X' && *s != 'x';
}

// Field `n` (1-based, as proc(5) numbers them; n >= 3) of /proc/<pid>/stat.
inline std::optional<long long> process_stat_field(pid_t pid, int n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= n; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  return std::stoll(field);
}

// Reads from a non-blocking descriptor until `text` holds `lines` newlines, end
// of file, or the deadline. Returns what was read.
inline std::string read_lines(int fd, int lines, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto count = [&] { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); };
  while (count() < lines) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

inline std::vector<pid_t> parse_pids(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream in(text);
  long long v;
  while (in >> v) pids.push_back(static_cast<pid_t>(v));
  return pids;
}

// Waits until `pred` holds or the deadline passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(2000);
  }
  return true;
}

}  // namespace vaxo::test
