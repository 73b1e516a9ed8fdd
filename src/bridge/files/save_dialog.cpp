/*
 * Carries a document from the page to a place the user chooses. save_with_dialog takes the update
 * slot, reduces the suggested name to one path component, asks the dialog callback for a target
 * and hands the bytes to write_file_atomically; a failure at one step keeps the later ones from
 * running. decode_save_base64 stands apart, for content that arrives as Base64.
 */
#include "bridge/files/save_dialog.hpp"

#include <filesystem>
#include <vector>

#include "bridge/files/file_texts.hpp"
#include "bridge/update_gate.hpp"
#include "platform/atomic_file.hpp"
#include "support/base64.hpp"
#include "support/utf8.hpp"

namespace vaxo {

Result<std::string> decode_save_base64(std::string_view text) {
  // Checked on the encoded text, before decoding allocates anything.
  if (text.size() > kMaxSaveBase64) return err(file_texts::kReportTooLarge);
  auto bytes = base64_decode(text);
  if (!bytes) return err(file_texts::kInvalidReportEncoding);
  return std::move(*bytes);
}

std::optional<std::string> proposed_file_name(std::string_view filename) {
  // Components as a path has them: empty ones and "." do not count.
  std::string_view last;
  std::size_t i = 0;
  // The last part that counts wins: "a/b/./" gives "b". A ".." is kept as a part so that "a/.." is
  // refused below rather than falling back to "a".
  while (i <= filename.size()) {
    std::size_t j = filename.find('/', i);
    if (j == std::string_view::npos) j = filename.size();
    std::string_view part = filename.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last.empty() || last == ".." || !utf8_valid(last) || last.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(last);
}

Result<Json> save_with_dialog(const ChooseSaveTarget& choose, std::string_view filename, std::string_view bytes) {
  // Held until the dialog and the write are over, whatever the outcome.
  auto slot = begin_update_guarded_operation();
  if (!slot) return err(slot.error());
  auto name = proposed_file_name(filename);
  if (!name) return err(file_texts::kInvalidFilename);
  auto chosen = choose(*name);
  // The outer optional is the cancel, a normal outcome answered with null; the inner Result is a
  // choice that is not a local path.
  if (!chosen) return Json(nullptr);
  if (!*chosen) return err(chosen->error());
  if (auto written = write_file_atomically(**chosen, bytes); !written) return err(written.error());
  return Json(**chosen);
}

Status write_file_atomically(const std::string& destination, std::string_view bytes) {
  std::filesystem::path path(destination);
  // "report.txt" has no parent and "/tmp/" no file name; both are refused.
  if (!path.has_parent_path() || !path.has_filename()) return err(file_texts::kNoDestinationFolder);
  return replace_file_atomically(path, bytes, unique_temp_name(".vaxo-save-", ".tmp"));
}

}  // namespace vaxo
