#include "bridge/files/file_bridge_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "bridge/files/file_bridge_records.hpp"
#include "bridge/files/file_texts.hpp"
#include "bridge/update_gate.hpp"
#include "platform/atomic_file.hpp"
#include "platform/beneath.hpp"
#include "platform/descriptor.hpp"
#include "platform/file_names.hpp"
#include "support/base64.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace vaxo {

namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when `text` is empty or holds only white space. Text that is not valid
// UTF-8 is not blank.
bool is_blank(std::string_view text) {
  if (!utf8_valid(text)) return false;  // also keeps overlong forms of a space out
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    int width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (width == 0 || i + static_cast<std::size_t>(width) > text.size()) return false;
    char32_t c = width == 1 ? lead : width == 2 ? (lead & 0x1F) : width == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (int k = 1; k < width; ++k) {
      auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    if (!is_white_space(c)) return false;
    i += static_cast<std::size_t>(width);
  }
  return true;
}

// The components of a path: "/" separates, empty and "." components do not count.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

Status write_whole(int fd, std::string_view bytes) {
  const int e = write_all(fd, bytes);
  if (e == kWriteStalled) return err(file_texts::failed(file_texts::kWriteError, file_texts::kWholeBufferNotWritten));
  if (e != 0) return err(file_texts::failed(file_texts::kWriteError, e));
  return {};
}

// The opened target must be a regular file: a FIFO or a device opened for
// writing could block or do something else entirely. O_NONBLOCK, which kept
// the open itself from waiting, is dropped before writing.
Status check_regular(int fd) {
  auto info = descriptor_status(fd);
  if (!info.ok()) return err(file_texts::failed(file_texts::kOpenError, info.error()));
  if (!S_ISREG(info->st_mode)) return err(file_texts::failed(file_texts::kOpenError, file_texts::kNotRegularFile));
  if (auto blocking = make_blocking(fd); !blocking.ok()) {
    return err(file_texts::failed(file_texts::kOpenError, blocking.error()));
  }
  return {};
}

// Confined to `root`: the target resolved beneath a handle of the folder.
Result<UniqueFd> open_beneath_root(const std::string& path, const std::string& root, int flags) {
  if (path.empty() || path.front() != '/' || root.empty() || root.front() != '/') {
    return err(file_texts::kNeedAbsolute);
  }
  const std::string outside = file_texts::outside_project(path);
  auto root_parts = components(root);
  auto path_parts = components(path);
  // The folder itself, or anything not beneath it.
  if (path_parts.size() <= root_parts.size()) return err(outside);
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != path_parts[i]) return err(outside);
  }
  // ".." is refused wherever it stands, also where it would stay inside.
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    if (path_parts[i] == "..") return err(outside);
  }
  if (posix_path::has_nul(root)) return err(file_texts::allowed_root_error(root, file_texts::kNulInPath));
  if (posix_path::has_nul(path)) return err(file_texts::failed(file_texts::kOpenError, file_texts::kNulInPath));

  auto dir = beneath::open_root(root);
  if (!dir.ok()) return err(file_texts::allowed_root_error(root, os_error_text(dir.error())));
  const std::size_t first = root_parts.size();
  if (path_parts.size() - first > 1) {
    auto made = beneath::create_folders(dir->get(), join(path_parts, first, path_parts.size() - 1));
    if (!made.ok()) return err(file_texts::failed(file_texts::kMkdirError, beneath::error_text(made.error())));
  }
  auto file = beneath::open_file(dir->get(), join(path_parts, first, path_parts.size()), flags, 0666);
  if (!file.ok()) return err(file_texts::failed(file_texts::kOpenError, beneath::error_text(file.error())));
  return std::move(file.value());
}

// Unconfined: the path as given, relative ones against the current folder.
Result<UniqueFd> open_as_given(const std::string& path, int flags) {
  if (posix_path::has_nul(path)) return err(file_texts::failed(file_texts::kOpenError, file_texts::kNulInPath));
  if (auto made = make_parent_folders(path); !made.ok()) {
    return err(file_texts::failed(file_texts::kMkdirError, made.error()));
  }
  auto fd = open_path(path, flags | O_NOFOLLOW, 0666);
  if (!fd.ok()) return err(file_texts::failed(file_texts::kOpenError, fd.error()));
  return std::move(fd.value());
}

}  // namespace

Status write_desktop_file(const std::string& path, const std::optional<std::string>& allowed_root,
                          std::string_view bytes, bool append) {
  auto slot = begin_update_guarded_operation();
  if (!slot.ok()) return err(slot.error());
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | (append ? O_APPEND : O_TRUNC);
  // A root of only white space counts as none; otherwise the untrimmed text is the root.
  const bool confined = allowed_root && !is_blank(*allowed_root);
  auto file = confined ? open_beneath_root(path, *allowed_root, flags) : open_as_given(path, flags);
  if (!file.ok()) return err(file.error());
  if (auto regular = check_regular(file->get()); !regular.ok()) return regular;
  return write_whole(file->get(), bytes);
}

Status write_desktop_file_request(const FileWriteRequest& request, bool append) {
  // Base64 comes before the update-gate slot: a malformed request never
  // blocks an update.
  std::string decoded;
  std::string_view bytes = request.content;
  if (request.is_base64) {
    auto raw = base64_decode(request.content);
    if (!raw.ok()) return err(file_texts::failed(file_texts::kBase64DecodeError, raw.error()));
    decoded = std::move(raw.value());
    bytes = decoded;
  }
  return write_desktop_file(request.path, request.allowed_root, bytes, append);
}

}  // namespace vaxo
