#include "bridge/files/file_bridge_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "bridge/files/file_bridge_records.hpp"
#include "bridge/files/file_texts.hpp"
#include "platform/beneath.hpp"
#include "platform/descriptor.hpp"
#include "platform/file_names.hpp"
#include "support/json.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace vaxo {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO that replaced the
// file since its metadata was read from blocking the open; it is then refused.
Result<UniqueFd> open_regular(const std::string& path) {
  auto fd = open_path(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.ok()) return err(file_texts::failed(file_texts::kOpenError, fd.error()));
  auto info = descriptor_status(fd->get());
  if (!info.ok()) return err(file_texts::failed(file_texts::kOpenError, info.error()));
  if (!S_ISREG(info->st_mode)) return err(file_texts::kNotAFile);
  return std::move(fd.value());
}

// A forward-only reader of lines through one fixed buffer. A read that is no
// longer wanted ends with ECANCELED before the next chunk.
class LineSource {
 public:
  LineSource(int fd, const std::function<bool()>& wanted) : fd_(fd), wanted_(wanted), buf_(new char[kChunk]) {}

  // True while a byte is buffered; false at the end of the file.
  Result<bool, int> fill() {
    if (pos_ < len_) return true;
    if (wanted_ && !wanted_()) return Result<bool, int>::failure(ECANCELED);
    auto n = read_some(fd_, buf_.get(), kChunk);
    if (!n.ok()) return Result<bool, int>::failure(n.error().code);
    pos_ = 0;
    len_ = *n;
    return *n > 0;
  }

  // Passes over up to `count` lines; answers how many there were (fewer only
  // at the end of the file). A last line without a newline counts.
  Result<std::uint64_t, int> skip_lines(std::uint64_t count) {
    std::uint64_t skipped = 0;
    bool partial = false;  // bytes of an unfinished line were passed over
    while (skipped < count) {
      auto more = fill();
      if (!more.ok()) return Result<std::uint64_t, int>::failure(more.error());
      if (!*more) {
        if (partial) ++skipped;
        break;
      }
      const char* p = buf_.get() + pos_;
      const char* end = buf_.get() + len_;
      while (skipped < count && p < end) {
        const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!newline) {
          partial = true;
          p = end;
          break;
        }
        ++skipped;
        partial = false;
        p = static_cast<const char*>(newline) + 1;
      }
      pos_ = static_cast<std::size_t>(p - buf_.get());
    }
    return skipped;
  }

  // Appends the current line to `out` until `out` holds `cap` bytes. True when
  // that is the whole line (up to its newline or the end of the file); false
  // when the line goes on, in which case the rest of it is left unread.
  Result<bool, int> take_line(std::string& out, std::uint64_t cap) {
    for (;;) {
      auto more = fill();
      if (!more.ok()) return Result<bool, int>::failure(more.error());
      if (!*more) return true;
      const char* start = buf_.get() + pos_;
      std::size_t avail = len_ - pos_;
      const void* newline = std::memchr(start, '\n', avail);
      std::size_t piece = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1 : avail;
      std::uint64_t room = cap - out.size();
      if (piece > room) {
        out.append(start, static_cast<std::size_t>(room));
        pos_ += static_cast<std::size_t>(room);
        return false;
      }
      out.append(start, piece);
      pos_ += piece;
      if (newline) return true;
    }
  }

 private:
  int fd_;
  const std::function<bool()>& wanted_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Appends the lossy UTF-8 conversion of `bytes` to `content` while it fits in
// `max_result`, cutting at the end of the last whole character or replacement
// that fits. False when something was left out.
bool append_within(std::string& content, std::string_view bytes, std::uint64_t max_result) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Utf8Scan scan = utf8_scan(bytes.data() + i, bytes.size() - i);
    std::uint64_t remaining = max_result - content.size();
    if (scan.valid_up_to > remaining) {
      std::size_t cut = static_cast<std::size_t>(remaining);
      while (cut > 0 && is_continuation(bytes[i + cut])) --cut;
      content.append(bytes.data() + i, cut);
      return false;
    }
    content.append(bytes.data() + i, scan.valid_up_to);
    i += scan.valid_up_to;
    if (scan.complete) break;
    // An invalid sequence, or an unfinished one at the end of what was examined.
    std::size_t invalid = scan.error_len == 0 ? bytes.size() - i : scan.error_len;
    if (max_result - content.size() < kReplacementChar.size()) return false;
    content.append(kReplacementChar);
    i += invalid;
  }
  return true;
}

struct LinesRead {
  std::string content;
  bool truncated = false;
};

// Lines `start`.. `end` (start 0: every line; end as unsigned, so -1 is the
// last line) converted and cut to `max_result` bytes. Reading stops at the
// first line after the range or at the first cut.
Result<LinesRead> read_lines(const std::string& path, std::uint64_t start, std::uint64_t end,
                             std::uint64_t max_result, const std::function<bool()>& wanted) {
  auto fd = open_regular(path);
  if (!fd.ok()) return err(fd.error());
  LineSource source(fd->get(), wanted);
  LinesRead out;
  std::string line;  // the examined bytes of the current line
  std::uint64_t number = 0;
  auto read_error = [](int code) { return err(file_texts::failed(file_texts::kReadError, code)); };
  if (start > 1) {
    // The lines before the range are only passed over, never kept.
    auto skipped = source.skip_lines(start - 1);
    if (!skipped.ok()) return read_error(skipped.error());
    number = *skipped;
  }
  for (;;) {
    auto more = source.fill();
    if (!more.ok()) return read_error(more.error());
    if (!*more) break;
    ++number;
    if (start != 0 && number > end) break;
    if (out.content.size() >= max_result) {
      out.truncated = true;
      break;
    }
    // Nothing at or after `remaining` can be appended, and a character that
    // starts before it has at most 3 more bytes: that much of the line decides.
    std::uint64_t remaining = max_result - out.content.size();
    std::uint64_t cap = remaining > std::numeric_limits<std::uint64_t>::max() - 3 ? std::numeric_limits<std::uint64_t>::max()
                                                                                   : remaining + 3;
    line.clear();
    auto whole = source.take_line(line, cap);
    if (!whole.ok()) return read_error(whole.error());
    if (!append_within(out.content, line, max_result) || !*whole) {
      out.truncated = true;
      break;
    }
  }
  return out;
}

}  // namespace

Result<std::uint64_t> count_file_lines(const std::string& path, std::uint64_t size,
                                       const std::function<bool()>& wanted) {
  if (size == 0) return std::uint64_t{0};
  auto fd = open_regular(path);
  if (!fd.ok()) return err(fd.error());
  advise_sequential_reading(fd->get());
  std::unique_ptr<char[]> buf(new char[kChunk]);
  std::uint64_t lines = 0;
  bool any = false;
  char last = '\n';
  for (;;) {
    if (wanted && !wanted()) return err(file_texts::failed(file_texts::kReadError, ECANCELED));
    auto n = read_some(fd->get(), buf.get(), kChunk);
    if (!n.ok()) return err(file_texts::failed(file_texts::kReadError, n.error()));
    if (*n == 0) break;
    const char* p = buf.get();
    const char* stop = p + *n;
    while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(stop - p))) {
      ++lines;
      p = static_cast<const char*>(hit) + 1;
    }
    any = true;
    last = stop[-1];
  }
  if (!any || last != '\n') ++lines;
  return lines;
}

Result<FileReadAnswer> read_desktop_file(const FileReadRequest& request, const std::function<bool()>& wanted) {
  const std::string& path = request.path;
  const std::uint64_t start = request.range_start.value_or(0);
  const std::int64_t end = request.range_end.value_or(-1);
  const std::uint64_t max_full = request.max_full_bytes.value_or(kDefaultMaxFullBytes);
  const std::uint64_t max_result = request.max_result_bytes.value_or(kDefaultMaxResultBytes);

  if (posix_path::has_nul(path)) return err(file_texts::failed(file_texts::kMetadataError, file_texts::kNulInPath));
  auto info = path_status(path);
  if (!info.ok()) return err(file_texts::failed(file_texts::kMetadataError, info.error()));
  // Folders, and also FIFOs, devices and sockets: reading those could block
  // forever or never end.
  if (!S_ISREG(info->st_mode)) return err(file_texts::kNotAFile);
  const auto size = static_cast<std::uint64_t>(info->st_size);

  // A ranged read of a large file skips the count (and the range checks).
  const bool counted = start == 0 || size <= max_full;
  std::uint64_t total = 0;
  if (counted) {
    auto lines = count_file_lines(path, size, wanted);
    if (!lines.ok()) return err(lines.error());
    total = *lines;
  }

  FileReadAnswer answer;
  answer.path = path;
  answer.size_bytes = size;
  answer.total_lines = total;
  if (start == 0) {
    if (size > max_full) {
      answer.too_large = true;
      return answer;
    }
  } else if (counted) {
    if (end != -1 && end < static_cast<std::int64_t>(start)) {
      return err(file_texts::invalid_range(start, end));
    }
    if (start > total) return err(file_texts::invalid_start_line(start, total));
    if (end != -1 && static_cast<std::uint64_t>(end) > total) {
      return err(file_texts::invalid_end_line(end, total));
    }
  }

  auto lines = read_lines(path, start, static_cast<std::uint64_t>(end), max_result, wanted);
  if (!lines.ok()) return err(lines.error());
  answer.content = std::move(lines->content);
  answer.start_line = start == 0 ? std::uint64_t{1} : start;
  answer.truncated = lines->truncated;
  return answer;
}

}  // namespace vaxo
