#pragma once
// Every text the page sees from the streams wing: refusals of a streamed
// command, its error events and its stdin's faults. The platform layer
// reports what failed and its errno; the words are chosen here.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vaxo {

inline constexpr std::string_view kInvalidAuthorizedCommand = "Invalid authorized command";
inline constexpr std::string_view kOutsideStopControlText =
    "Failed to spawn: Desktop could not start the command under its stop control";

// The 151-character refusal of every streamed command while the fence stands.
inline constexpr std::string_view kStreamFenceText =
    "Desktop could not confirm an earlier command stopped. New commands are blocked for this session. Close and "
    "reopen Desktop before running more commands.";

// Refusals of admission (besides kStreamFenceText and the spawn step's own text).
inline constexpr std::string_view kStreamPageReplacedText = "Desktop page was replaced before this command started";
inline constexpr std::string_view kStreamEarlierPageStoppingText =
    "Desktop is still stopping commands from a previous page. Retry shortly.";
inline constexpr std::string_view kStreamAlreadyRunningText = "Command is already running";
// A new command while the program keeps its last descriptors for its own work.
inline constexpr std::string_view kStreamDescriptorsShortText =
    "Desktop is running short of file descriptors. Close a terminal session or let a command end before running "
    "another command.";

inline constexpr std::string_view kStreamStopUnconfirmedText = "Desktop could not confirm the command stopped";
inline constexpr std::string_view kFailedToCaptureOutput = "Failed to capture output";

inline constexpr std::string_view kCommandStdinExceedsLimit = "Command stdin exceeds limit";
inline constexpr std::string_view kInvalidCommandStdinEncoding = "Invalid command stdin encoding";
inline constexpr std::string_view kCommandStdinUnavailable = "Command stdin unavailable";

namespace stream_texts {

inline std::string failed_to_spawn(std::string_view detail) { return fmt::format("Failed to spawn: {}", detail); }
inline std::string command_failed(std::string_view detail) { return fmt::format("Desktop command failed: {}", detail); }
inline std::string process_error(std::string_view detail) { return fmt::format("Process error: {}", detail); }
inline std::string timed_out(std::uint64_t timeout_ms) { return fmt::format("Command timed out after {}ms", timeout_ms); }
// The detail of an invalid "onEvent" argument.
inline std::string channel_unavailable(std::uint64_t channel_id) {
  return fmt::format("channel {} is not available", channel_id);
}

}  // namespace stream_texts

}  // namespace vaxo
