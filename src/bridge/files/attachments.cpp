/*
 * Turns an identifier and a file name from the page into one text file, and writes, reads or
 * removes it. Each command first builds the path through generated_attachment_path, which also
 * settles that the data folder is known; the file work then goes through descriptors opened
 * beneath the attachments folder, and the path serves to label the metadata record. Nothing is
 * cached: both names are sanitised again wherever they are needed, which gives the same pair each
 * time.
 */
#include "bridge/files/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "bridge/files/file_texts.hpp"
#include "bridge/files/local_files.hpp"
#include "bridge/update_gate.hpp"
#include "platform/atomic_file.hpp"
#include "platform/beneath.hpp"
#include "platform/descriptor.hpp"
#include "platform/file_names.hpp"
#include "platform/regular_file.hpp"
#include "support/utf8.hpp"

namespace vaxo {

namespace {

// The names of an identifier and of a file name of which nothing is left.
constexpr std::string_view kDefaultId = "attachment";
constexpr std::string_view kDefaultName = "pasted_content.txt";

// Plain ranges, so the locale cannot change which file a name leads to.
bool kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The attachment's two sanitised parts.
struct Parts {
  std::string id;
  std::string name;
  std::string relative() const { return id + "/" + name; }
};
Parts parts_of(std::string_view attachment_id, std::string_view file_name) {
  return {sanitize_attachment_name(attachment_id, kDefaultId), sanitize_attachment_name(file_name, kDefaultName)};
}

Result<std::filesystem::path> attachments_root(const std::optional<std::filesystem::path>& app_data) {
  if (!app_data) return err(file_texts::failed(file_texts::kAppDataError, file_texts::kUnknownAppData));
  return *app_data / kAttachmentsFolder;
}

// The attachment file opened beneath the attachments folder (no final link).
Result<UniqueFd, int> open_attachment(const std::filesystem::path& root, const Parts& parts, int flags) {
  auto dir = beneath::open_root(root.string());
  if (!dir) return Result<UniqueFd, int>::failure(dir.error());
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no peer; 0666 matters only when
  // O_CREAT makes the file, and the umask narrows it.
  return beneath::open_file(dir->get(), parts.relative(), flags | O_NONBLOCK, 0666);
}

}  // namespace

// Works through the text in stretches: each valid stretch is copied character by character, then
// one '_' stands for the invalid bytes that ended it, and the scan resumes after them.
std::string sanitize_attachment_name(std::string_view text, std::string_view fallback) {
  std::string out;
  out.reserve(text.size());
  // One output byte per character: a multi-byte character is one '_', and so
  // is each run of bytes that a decoder would read as one U+FFFD.
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Scan scan = utf8_scan(text.data() + i, text.size() - i);
    for (const char c : text.substr(i, scan.valid_up_to)) {
      // For "é", bytes C3 A9, C3 gives the '_' and A9 is passed over, because its top two bits are
      // 10.
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(kept(c) ? c : '_');
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        out.push_back('_');  // the lead byte; its continuation bytes add nothing
      }
    }
    i += scan.valid_up_to;
    if (scan.complete) break;
    out.push_back('_');
    // An error length of zero takes in all that is left, so i reaches the end and the loop stops;
    // without that i would stand still.
    i += scan.error_len != 0 ? scan.error_len : text.size() - i;
  }
  // A dot at either end would hide the file or make "." and "..".
  const std::size_t first = out.find_first_not_of('.');
  // Empty text and text of dots alone both end here; the fallback is returned as given, not
  // sanitised.
  if (first == std::string::npos) return std::string(fallback);
  // For "..a.b." first is 2 and the last kept index 4, so 3 characters are taken: "a.b".
  return out.substr(first, out.find_last_not_of('.') - first + 1);
}

Result<std::filesystem::path> generated_attachment_path(const std::optional<std::filesystem::path>& app_data,
                                                        std::string_view attachment_id, std::string_view file_name,
                                                        bool create) {
  auto root = attachments_root(app_data);
  if (!root) return err(root.error());
  Parts parts = parts_of(attachment_id, file_name);
  std::filesystem::path folder = *root / parts.id;
  if (create) {
    std::error_code ec;
    // A folder that already exists is not an error, so a second write to the same attachment
    // passes.
    std::filesystem::create_directories(folder, ec);
    if (ec) return err(file_texts::failed(file_texts::kDirectoryError, ec.value()));
  }
  return folder / parts.name;
}

Result<OrderedJson> write_generated_text_attachment(const std::optional<std::filesystem::path>& app_data,
                                                    std::string_view attachment_id, std::string_view file_name,
                                                    std::string_view content) {
  // The slot is a local and so lives until the function returns, covering the folder creation as
  // well as the write.
  auto slot = begin_update_guarded_operation();
  if (!slot) return err(slot.error());
  auto path = generated_attachment_path(app_data, attachment_id, file_name, true);
  if (!path) return err(path.error());
  // The root can be dereferenced unchecked, since generated_attachment_path has already failed if
  // app_data is absent.
  auto fd = open_attachment(*attachments_root(app_data), parts_of(attachment_id, file_name),
                            O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return err(file_texts::failed(file_texts::kWriteError, beneath::error_text(fd.error())));
  auto opened = descriptor_status(fd->get());
  if (!opened) return err(file_texts::failed(file_texts::kMetadataError, opened.error()));
  if (!S_ISREG(opened->st_mode)) return err(file_texts::kNotAFile);
  if (int e = write_all(fd->get(), content)) {
    return err(file_texts::failed(file_texts::kWriteError, e == kWriteStalled ? EIO : e));
  }
  // Asked again because the first status was taken after O_TRUNC and before the content; the
  // record needs the final size.
  auto written = descriptor_status(fd->get());
  if (!written) return err(file_texts::failed(file_texts::kMetadataError, written.error()));
  auto metadata = metadata_from_status(path->string(), path->string(), *written);
  if (!metadata) return err(metadata.error());
  return metadata_record(*metadata);
}

Result<OrderedJson> read_generated_text_attachment(const std::optional<std::filesystem::path>& app_data,
                                                   std::string_view attachment_id, std::string_view file_name) {
  auto path = generated_attachment_path(app_data, attachment_id, file_name, false);
  if (!path) return err(path.error());
  auto fd = open_attachment(*attachments_root(app_data), parts_of(attachment_id, file_name), O_RDONLY);
  if (!fd) return err(file_texts::failed(file_texts::kMetadataError, beneath::error_text(fd.error())));
  auto info = descriptor_status(fd->get());
  if (!info) return err(file_texts::failed(file_texts::kMetadataError, info.error()));
  // Taken from the descriptor that is read below, so a file swapped at that path cannot mix its
  // metadata with this content.
  auto metadata = metadata_from_status(path->string(), path->string(), *info);
  if (!metadata) return err(metadata.error());
  std::string content;
  auto read = read_to_end(fd->get(), content, UINT64_MAX, metadata->size);
  if (!read) return err(file_texts::failed(file_texts::kReadError, read.error()));
  Utf8Scan scan = utf8_scan(content.data(), content.size());
  if (!scan.complete) return err(file_texts::failed(file_texts::kReadError, file_texts::not_utf8(scan.valid_up_to)));
  OrderedJson record = metadata_record(*metadata);
  record["content"] = std::move(content);
  return record;
}

Status remove_generated_text_attachment(const std::optional<std::filesystem::path>& app_data,
                                        std::string_view attachment_id, std::string_view file_name) {
  auto slot = begin_update_guarded_operation();
  if (!slot) return err(slot.error());
  // The path itself is not used further; the call settles that app_data is present, which the
  // dereference below relies on.
  auto path = generated_attachment_path(app_data, attachment_id, file_name, false);
  if (!path) return err(path.error());
  Parts parts = parts_of(attachment_id, file_name);
  // The attachment's folder is opened beneath the attachments folder, and the
  // name removed in it: a link is removed itself, never what it points to.
  auto root = beneath::open_root(attachments_root(app_data)->string());
  if (!root) {
    // No attachments folder means nothing to remove, which counts as success.
    if (root.error() == ENOENT) return {};
    return err(file_texts::failed(file_texts::kRemoveError, beneath::error_text(root.error())));
  }
  auto folder = beneath::open_file(root->get(), parts.id, O_RDONLY | O_DIRECTORY, 0);
  if (!folder) {
    if (folder.error() == ENOENT) return {};
    return err(file_texts::failed(file_texts::kRemoveError, beneath::error_text(folder.error())));
  }
  // Only the file goes; the attachment's folder stays, even when left empty.
  if (auto removed = remove_file_at(folder->get(), parts.name); !removed && removed.error().code != ENOENT) {
    return err(file_texts::failed(file_texts::kRemoveError, removed.error()));
  }
  return {};
}

}  // namespace vaxo
