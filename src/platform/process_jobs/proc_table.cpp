/*
 * Turns the text files under /proc into ProcEntry records and environment lookups. The readers
 * work relative to a /proc descriptor the caller keeps open; scan_processes walks the numeric
 * folder names and hands each to read_proc_entry, and children_of filters that list by parent.
 * Processes come and go during a scan, so one that vanishes is left out and does not make the scan
 * fail. The start time in each record lets callers notice a reused pid later.
 */
#include "platform/process_jobs/proc_table.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "support/unique_fd.hpp"

namespace vaxo {

namespace {

// True only if the whole text is one number that fits T: "12" passes, while "12a", an empty text
// and an overflowing value do not.
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Checked before each read, so the text kept can pass this limit by less than one read buffer.
constexpr std::size_t kEnvironLimit = 1 << 20;

}  // namespace

std::optional<ProcEntry> read_proc_entry(int proc_dir, pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
  UniqueFd fd(::openat(proc_dir, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string_view line(buf, static_cast<std::size_t>(n));
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  line.remove_prefix(close + 1);
  // Fields 3 (state) to 22 (start time), 1-based as proc(5) numbers them.
  std::string_view fields[20];
  std::size_t count = 0;
  while (count < 20) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) break;
    const auto end = line.find(' ');
    fields[count++] = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  if (count < 20 || fields[0].size() != 1) return std::nullopt;
  ProcEntry out;
  out.pid = pid;
  out.state = fields[0][0];
  // An index here is the proc(5) number minus 3: the parent is field 4, so fields[1], and the
  // start time is field 22, so fields[19].
  if (!parse_number(fields[1], out.ppid) || !parse_number(fields[2], out.pgrp) ||
      !parse_number(fields[3], out.session) || !parse_number(fields[19], out.start_time)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<ProcEntry>> scan_processes(int proc_dir) {
  // A fresh open of the folder: readdir must not share an offset with proc_dir.
  UniqueFd dir_fd(::openat(proc_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::nullopt;
  DIR* dir = ::fdopendir(dir_fd.get());
  if (!dir) return std::nullopt;
  // The DIR stream owns the descriptor from here and closedir closes it; keeping it in dir_fd too
  // would close it twice. Before this point dir_fd still closes it on failure.
  dir_fd.release();
  std::vector<ProcEntry> entries;
  while (dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    const std::string_view name(e->d_name);
    // The first-character test drops "." and "self", and also a minus sign, which from_chars would
    // accept for a signed pid. Names such as "1x" fail in parse_number.
    if (name.empty() || name[0] < '1' || name[0] > '9' || !parse_number(name, pid)) continue;
    if (auto entry = read_proc_entry(proc_dir, pid)) entries.push_back(*entry);
  }
  ::closedir(dir);
  return entries;
}

std::vector<ProcEntry> children_of(pid_t parent) {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return {};
  std::optional<std::vector<ProcEntry>> entries = scan_processes(proc.get());
  if (!entries) return {};
  std::erase_if(*entries, [&](const ProcEntry& e) { return e.ppid != parent; });
  // The explicit move is needed: `*entries` is no plain local name, so returning it bare would
  // copy the vector.
  return std::move(*entries);
}

EnvLookup read_process_env(int proc_dir, pid_t pid, std::string_view name) {
  char path[32];
  std::snprintf(path, sizeof path, "%d/environ", static_cast<int>(pid));
  UniqueFd fd(::openat(proc_dir, path, O_RDONLY | O_CLOEXEC));
  // An empty result carries the default kind, Unreadable, which callers can tell from Absent,
  // given only after the reading loop ended without an error.
  if (!fd) return {};
  std::string text;
  char buf[16384];
  while (text.size() < kEnvironLimit) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    // The "=" must follow the name directly: looking for VAXO_JOB, "VAXO_JOB=a" matches and
    // "VAXO_JOB2=a" does not. The size test comes first so that the index stays inside the entry.
    // The first match wins.
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
      return {EnvLookup::Kind::Found, std::string(entry.substr(name.size() + 1))};
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return {EnvLookup::Kind::Absent, {}};
}

}  // namespace vaxo
