#pragma once
// Standard input of a streamed command: the rules that turn the page's "stdin"
// text into bytes, and the non-blocking writer that hands them to the process.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/streams/stream_texts.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

inline constexpr std::size_t kCommandStdinTextLimit = 0x200000;  // characters of "stdin" as sent
inline constexpr std::size_t kCommandStdinByteLimit = 0x100000;  // bytes the process may receive


// The bytes for "stdin" read as "stdinEncoding" says ("utf8" when absent;
// "utf8" or "base64" exactly, case and all). None when "stdin" is absent: then
// the encoding is not looked at. An empty text gives empty bytes (a pipe that
// is closed without writing).
Result<std::optional<std::string>> decode_command_stdin(const std::optional<std::string>& text,
                                                        const std::optional<std::string>& encoding);

// Writes the bytes into the process's standard-input pipe (a non-blocking
// descriptor) as far as it takes them, and closes the pipe once all are
// written so the process sees end of file.
class CommandStdinWriter {
 public:
  enum class Step {
    Done,     // every byte written (or the process stopped reading); the pipe is closed
    Pending,  // the pipe is full: wait until it is writable
    Failed,   // see error()
  };

  CommandStdinWriter(UniqueFd pipe, std::optional<std::string> bytes);

  // True when nothing is left to do (no bytes, or done).
  bool done() const { return done_; }
  // The descriptor to poll for writability while not done; -1 otherwise.
  int fd() const { return done_ ? -1 : pipe_.get(); }

  // Writes what the pipe takes now. A process that exits without reading all
  // of its input (EPIPE) counts as done: its own exit is what matters.
  Step write_some();
  const std::string& error() const { return error_; }

  // Closes the pipe without writing more.
  void close();

 private:
  UniqueFd pipe_;
  std::string bytes_;
  std::size_t written_ = 0;
  bool done_ = false;
  std::string error_;
};

}  // namespace vaxo
