#include "shell/agent/environment_identity.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/atomic_file.hpp"
#include "platform/beneath.hpp"
#include "platform/descriptor.hpp"
#include "platform/file_names.hpp"
#include "platform/small_file.hpp"
#include "support/os_error.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace vaxo {

Result<std::string> read_environment_id(const std::filesystem::path& path) {
  // An identifier is 45 characters at most: the start of a large file is enough
  // to refuse it. Links are followed and any kind of file is read.
  Result<std::string, SmallFileError> read =
      read_small_file(path, {.max_bytes = 4608, .follow_links = true, .regular_only = false, .truncate = true});
  if (!read) return err(os_error_text(read.error().error));
  return environment_id_from_text(*read);
}

Result<std::string> environment_id_from_text(std::string_view text) {
  if (!utf8_valid(text)) return err("stream did not contain valid UTF-8");
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  std::string_view trimmed = first == std::string_view::npos ? std::string_view() : text.substr(first, last - first + 1);
  auto uuid = Uuid::parse(trimmed);
  if (!uuid) return err(uuid.error());
  if (uuid->version() != 4) return err("Invalid environment identity version");
  return uuid->hyphenated();
}

Result<std::string> get_environment_id(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return err("unknown application data folder");
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) return err(os_error_text(ec.value()));

  const std::filesystem::path final_path = *data_dir / kEnvironmentIdFileName;
  auto existing = path_status(final_path.string());
  if (existing) return read_environment_id(final_path);
  if (existing.error().code != ENOENT) return err(os_error_text(existing.error().code));

  std::string id = Uuid::new_v4().hyphenated();
  // An unnamed file, given its name only once complete: a caller killed at any
  // point leaves nothing behind. Where the file system has no unnamed files, a
  // named temporary that is removed once linked.
  std::optional<std::filesystem::path> temp;
  auto opened = open_path(data_dir->string(), O_WRONLY | O_TMPFILE, 0666);
  if (!opened.ok()) {
    temp = *data_dir / (".environment-id-" + id);
    opened = open_path(temp->string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!opened.ok()) return err(os_error_text(opened.error()));
  }
  UniqueFd fd = std::move(opened.value());
  // A named temporary goes whatever happens from here on.
  struct RemoveTemp {
    const std::optional<std::filesystem::path>& path;
    ~RemoveTemp() {
      if (path) (void)remove_file(path->string());
    }
  } remove_temp{temp};

  if (int e = write_all(fd.get(), id)) return err(os_error_text(e == kWriteStalled ? EIO : e));
  if (auto synced = sync_descriptor(fd.get()); !synced) return err(os_error_text(synced.error().code));
  // A link never replaces: when another caller won, its identifier stands.
  auto linked = temp ? link_file(temp->string(), final_path.string()) : link_descriptor(fd.get(), final_path.string());
  if (!linked && linked.error().code != EEXIST) return err(os_error_text(linked.error().code));
  if (linked) (void)sync_folder(*data_dir);  // the name is in place either way; this only makes it durable
  return read_environment_id(final_path);
}

}  // namespace vaxo
