#include "bridge/streams/command_stdin.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "support/base64.hpp"
#include "support/os_error.hpp"

namespace vaxo {

Result<std::optional<std::string>> decode_command_stdin(const std::optional<std::string>& text,
                                                        const std::optional<std::string>& encoding) {
  if (!text) return std::optional<std::string>();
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

namespace {

// Keeps a write to a pipe whose reader is gone from raising SIGPIPE in this
// process, whatever its signal disposition: the signal is blocked in this
// thread during the write, and one it raised is taken off again.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeBlock() {
    if (!blocked_) return;
    if (raised_ && !was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool blocked_ = false;
  bool raised_ = false;
};

}  // namespace

CommandStdinWriter::Step CommandStdinWriter::write_some() {
  if (done_) return Step::Done;
  if (!pipe_) {
    error_ = std::string(kCommandStdinUnavailable);
    return Step::Failed;
  }
  SigpipeBlock block;
  while (written_ < bytes_.size()) {
    const ssize_t n = ::write(pipe_.get(), bytes_.data() + written_, bytes_.size() - written_);
    if (n > 0) {
      written_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::Pending;
    if (n < 0 && errno == EPIPE) {  // the process stopped reading
      block.raised();
      break;
    }
    error_ = n == 0 ? std::string("failed to write whole buffer") : last_os_error_text();
    return Step::Failed;
  }
  close();
  return Step::Done;
}

void CommandStdinWriter::close() {
  pipe_.reset();
  done_ = true;
}

}  // namespace vaxo
