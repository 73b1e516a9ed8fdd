/*
 * Turns the user's picks into grants and serves metadata and content for granted paths.
 * pick_local_files puts canonical paths into the shared set; the two readers go through
 * resolve_selected_local_file, which checks that set under its lock, and then open the canonical
 * path with open_selected, so a link or other file type put there after the check is caught at the
 * open. The status that comes with the open descriptor feeds metadata_from_status, and
 * metadata_record fixes the key order of the record that the payload text extends. A file must be
 * picked before either reader accepts it.
 */
#include "bridge/files/local_files.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "bridge/files/file_texts.hpp"
#include "support/base64.hpp"
#include "support/os_error.hpp"
#include "support/utf8.hpp"

namespace vaxo {

namespace {

constexpr const char* kOctetStream = "application/octet-stream";

struct MediaType {
  std::string_view extension;
  std::string_view type;
};
// Extensions must be lowercase here, since media_type_for lowercases the name's extension before
// comparing. The declared size must follow the list: too small does not compile, too large leaves
// blank entries at the end.
constexpr std::array<MediaType, 24> kMediaTypes{{
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"cjs", "text/javascript"},
    {"ts", "text/typescript"},
    {"tsx", "text/typescript"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
    {"json", "application/json"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"", kOctetStream},
}};

// Trailing slashes are dropped first, so "/a/b/" gives "b". The loop keeps a lone "/", whose final
// component comes out empty.
std::string_view final_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Only A to Z change, whatever the locale; the bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The granted file at `canonical`, opened with `flags` through no link and
// checked to be a regular file. `failure` words an error other than the path
// being gone or now leading through a link.
Result<OpenedFile> open_selected(const std::string& canonical, int flags,
                                 const std::function<std::string(int)>& failure) {
  // O_PATH takes no other open flags; a real open must not wait on a FIFO.
  auto file = open_without_links(canonical, (flags & O_PATH) ? flags : flags | O_NONBLOCK);
  if (!file) {
    const int e = file.error();
    if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == EXDEV) return err(file_texts::kNoLongerAvailable);
    return err(failure(e));
  }
  // Tested on the status that came with the open, not on a second lookup of the path, which could
  // by then name another file.
  if (!S_ISREG(file->info.st_mode)) return err(file_texts::kNotAFile);
  return std::move(*file);
}

}  // namespace

std::string_view media_type_for(std::string_view path) {
  std::string_view name = final_component(path);
  std::size_t dot = name.rfind('.');
  // No dot, or only a leading one as in ".png", means no extension. "a.tar.gz" yields "gz", which
  // is not in the table and falls through to the default, while "notes." yields the empty
  // extension of the last entry.
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  std::string_view extension = name.substr(dot + 1);
  if (!utf8_valid(extension)) return kOctetStream;
  std::string lower = ascii_lower(extension);
  for (const auto& m : kMediaTypes) {
    if (m.extension == lower) return m.type;
  }
  return kOctetStream;
}

OrderedJson metadata_record(const LocalFileMetadata& metadata) {
  OrderedJson record = OrderedJson::object();
  record["path"] = metadata.path;
  record["name"] = metadata.name;
  record["mediaType"] = std::string(metadata.media_type);
  record["size"] = metadata.size;
  record["lastModified"] = metadata.last_modified;
  return record;
}

Result<LocalFileMetadata> metadata_from_status(std::string requested, const std::string& canonical,
                                               const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return err(file_texts::kNotAFile);
  LocalFileMetadata metadata;
  metadata.path = std::move(requested);
  // Name and media type come from the canonical path, while "path" stays as requested: a link
  // "a.txt" leading to "b.pdf" is reported with the name "b.pdf" and a PDF type.
  std::string_view name = final_component(canonical);
  metadata.name = !name.empty() && utf8_valid(name) ? std::string(name) : "file";
  metadata.media_type = media_type_for(canonical);
  metadata.size = static_cast<std::uint64_t>(info.st_size);
  metadata.last_modified = unix_millis(info.st_mtim);
  return metadata;
}

Result<LocalFileMetadata> local_file_metadata(std::string requested, const std::string& canonical) {
  // No grant is consulted here, unlike in get_local_file_metadata.
  auto info = file_status(canonical);
  if (!info) return err(file_texts::failed(file_texts::kMetadataError, info.error()));
  return metadata_from_status(std::move(requested), canonical, *info);
}

Result<std::string> resolve_selected_local_file(const std::string& path, SelectedLocalFiles& grants) {
  // Resolved before the lock is taken, so slow file system work here does not hold up other users
  // of the set. A path that cannot be resolved is reported as no longer available even if it was
  // never picked.
  auto canonical = canonical_path(path);
  if (!canonical) return err(file_texts::kNoLongerAvailable);
  auto granted = grants.paths.lock();
  if (granted.poisoned()) return err(file_texts::kLockPoisoned);
  if (!granted->contains(*canonical)) return err(file_texts::kNotPicked);
  // The lock ends with this call; callers open the file without holding it.
  return std::move(*canonical);
}

Result<Json> pick_local_files(const std::function<std::vector<PickedEntry>()>& choose, SelectedLocalFiles& grants) {
  // The dialog runs before the lock is taken, so readers are not blocked while the user is
  // choosing.
  std::vector<PickedEntry> picks = choose();
  auto granted = grants.paths.lock();
  if (granted.poisoned()) return err(file_texts::kLockPoisoned);
  Json answer = Json::array();
  for (auto& pick : picks) {
    if (!pick) return err(pick.error());
    auto canonical = canonical_path(*pick);
    if (!canonical) return err(os_error_text(canonical.error()));
    auto info = file_status(*canonical);
    if (!info) return err(os_error_text(info.error()));
    if (!S_ISREG(info->st_mode)) return err(file_texts::kNotAFile);
    granted->insert(std::move(*canonical));
    // The page gets the dialog's path, not the canonical one; the readers canonicalize it again to
    // find the grant. A file picked twice appears twice here but once in the set.
    answer.push_back(std::move(*pick));
  }
  return answer;
}

Result<OrderedJson> get_local_file_metadata(const std::string& path, SelectedLocalFiles& grants) {
  auto canonical = resolve_selected_local_file(path, grants);
  if (!canonical) return err(canonical.error());
  // O_PATH yields a descriptor good for status only and needs no read permission on the file
  // itself, so metadata is available for a file that cannot be read.
  auto file =
      open_selected(*canonical, O_PATH, [](int e) { return file_texts::failed(file_texts::kMetadataError, e); });
  if (!file) return err(file.error());
  auto metadata = metadata_from_status(path, *canonical, file->info);
  if (!metadata) return err(metadata.error());
  return metadata_record(*metadata);
}

Result<std::string> read_local_file_payload(const std::string& path, bool preview, SelectedLocalFiles& grants,
                                            const std::function<bool()>& wanted) {
  auto canonical = resolve_selected_local_file(path, grants);
  if (!canonical) return err(canonical.error());
  // The preview refuses a file over its limit before opening it for reading.
  if (preview) {
    auto seen = open_selected(*canonical, O_PATH, [](int) -> std::string { return file_texts::kNoLongerAvailable; });
    if (!seen) return err(seen.error());
    if (static_cast<std::uint64_t>(seen->info.st_size) > kPreviewLimit) return err(file_texts::kPreviewTooLarge);
  }
  // The file read is the one whose status is reported: no link is followed,
  // a FIFO or device does not block.
  auto file = open_selected(*canonical, O_RDONLY, [preview](int e) -> std::string {
    // A preview folds open errors into one text; a full read passes on the system's reason.
    return preview ? file_texts::kNoLongerAvailable : file_texts::failed(file_texts::kReadError, e);
  });
  if (!file) return err(file.error());
  auto metadata = metadata_from_status(path, *canonical, file->info);
  if (!metadata) return err(metadata.error());
  // Checked again because the file may have grown or been replaced between the first open and this
  // one.
  if (preview && metadata->size > kPreviewLimit) return err(file_texts::kPreviewTooLarge);

  // The record's five keys, then "base64" encoded in place at the end of the text.
  std::string text = dump_json(metadata_record(*metadata));
  // The record always has keys, so the text can go on with a comma after the brace is removed.
  text.pop_back();  // the closing brace
  constexpr std::string_view kKey = ",\"base64\":\"";
  // The 2 is for the closing quote and brace. Reserving the final size up front avoids regrowing,
  // and so copying, a large text.
  text.reserve(text.size() + kKey.size() + base64_encoded_size(metadata->size) + 2);
  text += kKey;
  // Slices of a size divisible by 3, so their encodings join into the file's.
  constexpr std::uint64_t kSlice = 3u << 20;
  // One byte past the limit is enough to tell a file of exactly 10,485,760 bytes from a larger
  // one. A preview asks for three slices of 3,145,728 bytes and then 1,048,577; that last size is
  // not divisible by 3, but no slice follows it.
  const std::uint64_t limit = preview ? kPreviewLimit + 1 : UINT64_MAX;
  std::uint64_t total = 0;
  std::string bytes;
  for (;;) {
    // Never seen: the answer goes nowhere.
    if (wanted && !wanted()) return err(file_texts::failed(file_texts::kReadError, ECANCELED));
    // Never zero, as the loop ends once total reaches the limit.
    const std::uint64_t want = std::min(kSlice, limit - total);
    bytes.clear();
    auto read = read_to_end(file->fd.get(), bytes, want, want);
    if (!read) return err(preview ? file_texts::kCouldNotRead : file_texts::failed(file_texts::kReadError, read.error()));
    total += bytes.size();
    base64_encode_append(text, bytes);
    // A short slice means end of file, so Base64 padding can only come from the last slice. A file
    // whose size is an exact multiple of the slice takes one more read, which adds nothing.
    if (bytes.size() < want || total == limit) break;
  }
  file->fd.reset();
  // Catches a file that grew after its status was taken.
  if (preview && total > kPreviewLimit) return err(file_texts::kPreviewTooLarge);
  text += "\"}";
  return text;
}

}  // namespace vaxo
