/*
 * Decodes the input meant for a command and feeds it to the command's pipe without blocking.
 * decode_command_stdin yields the bytes, a CommandStdinWriter takes them with the pipe, and
 * write_some is called repeatedly until it stops returning Pending.
 */
#include "bridge/streams/command_stdin.hpp"

#include "platform/pipe_write.hpp"
#include "support/base64.hpp"
#include "support/os_error.hpp"

namespace vaxo {

Result<std::optional<std::string>> decode_command_stdin(const std::optional<std::string>& text,
                                                        const std::optional<std::string>& encoding) {
  if (!text) return std::optional<std::string>();
  // Bounds the text before any decoding; the decoded bytes have their own limit below.
  if (text->size() > kCommandStdinTextLimit) return err(std::string(kCommandStdinExceedsLimit));
  const std::string_view enc = encoding ? std::string_view(*encoding) : std::string_view("utf8");
  std::string bytes;
  if (enc == "utf8") {
    bytes = *text;
  } else if (enc == "base64") {
    auto decoded = base64_decode(*text);
    if (!decoded) return err(std::string(kInvalidCommandStdinEncoding));
    bytes = std::move(decoded.value());
  } else {
    return err(std::string(kInvalidCommandStdinEncoding));
  }
  if (bytes.size() > kCommandStdinByteLimit) return err(std::string(kCommandStdinExceedsLimit));
  return std::optional<std::string>(std::move(bytes));
}

CommandStdinWriter::CommandStdinWriter(UniqueFd pipe, std::optional<std::string> bytes) : pipe_(std::move(pipe)) {
  // Absent and empty input both end with a closed pipe and done_ set, so write_some returns Done
  // at once.
  if (!bytes) {
    // No standard input asked for: nothing to write. A pipe nobody asked for is closed.
    pipe_.reset();
    done_ = true;
    return;
  }
  bytes_ = std::move(*bytes);
  if (bytes_.empty()) {
    pipe_.reset();  // empty input: end of file at once
    done_ = true;
  }
}

CommandStdinWriter::Step CommandStdinWriter::write_some() {
  if (done_) return Step::Done;
  // There are bytes to deliver but no pipe to take them.
  if (!pipe_) {
    error_ = std::string(kCommandStdinUnavailable);
    return Step::Failed;
  }
  // Resumes after the bytes earlier calls wrote, since one call may take only part.
  const PipeWrite step = write_nonblocking(pipe_.get(), std::string_view(bytes_).substr(written_));
  written_ += step.written;
  switch (step.kind) {
    case PipeWrite::Kind::Full:
      return Step::Pending;
    case PipeWrite::Kind::Failed:
      error_ = step.error == 0 ? std::string("failed to write whole buffer") : os_error_text(step.error);
      return Step::Failed;
    case PipeWrite::Kind::AllWritten:
    // Not an error: a command may exit or close its input without reading it all.
    case PipeWrite::Kind::ReaderGone:  // the process stopped reading
      break;
  }
  close();
  return Step::Done;
}

void CommandStdinWriter::close() {
  // Closing the write end is what lets the process see end of file.
  pipe_.reset();
  done_ = true;
}

}  // namespace vaxo
