#pragma once
// Every text the page sees from the terminals wing. A failure reads
// "<what failed>: <detail>", the detail coming from the platform layer's
// error (the system's message for its errno).

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "bridge/failure_text.hpp"

namespace vaxo::terminal_texts {

// What failed, the head of "<what failed>: <detail>".
inline constexpr char kSpawnFailed[] = "Failed to spawn command";
inline constexpr char kOpenFailed[] = "Failed to open PTY";
inline constexpr char kCloneReaderFailed[] = "Failed to clone PTY reader";
inline constexpr char kGetWriterFailed[] = "Failed to get PTY writer";
inline constexpr char kStartFailed[] = "Failed to start PTY session";
inline constexpr char kWriteFailed[] = "Failed to write to PTY";
inline constexpr char kInputTaskFailed[] = "PTY input task failed";
inline constexpr char kResizeFailed[] = "Failed to resize PTY";
inline constexpr char kReaderFailed[] = "PTY reader failed";

// A new session while the program keeps its last descriptors for its own work.
inline constexpr std::string_view kDescriptorsShort =
    "Desktop is running short of file descriptors. Close a terminal session or let a command end before opening "
    "another terminal.";

inline constexpr std::string_view kLockPoisoned = "Lock poisoned: poisoned lock: another task failed inside";

// An approved operation that does not decode, whatever was wrong with it.
inline constexpr char kInvalidPtyCreate[] = "Invalid authorized PTY";
inline constexpr char kInvalidPtyInput[] = "Invalid authorized PTY input";
inline constexpr char kInvalidPtyResize[] = "Invalid authorized PTY resize";
inline constexpr char kInvalidPtyKill[] = "Invalid authorized PTY kill";

using bridge_texts::failed;

inline std::string session_not_found(std::string_view session_id) {
  return fmt::format("Session '{}' not found", session_id);
}
inline std::string session_exists(std::string_view session_id) {
  return fmt::format("Session '{}' already exists", session_id);
}

}  // namespace vaxo::terminal_texts
