#pragma once
// Save with a dialog: the page hands over a document (text, or bytes in
// base64), the user picks where it goes in the save dialog (which asks before
// replacing an existing file), and the file is written atomically: a fresh
// temporary file beside the destination is written, flushed to disk and
// renamed over it, so the destination holds its old content or the whole new
// one, never a part. An update-gate slot is held from before the dialog opens
// until the write is over. Blocking: run off the UI thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {

// Longest "contentBase64" accepted (24 MiB of text).
inline constexpr std::size_t kMaxSaveBase64 = 25'165'824;

// The save dialog, given the proposed file name. Absent when cancelled; else
// the chosen local path, or why the choice is not one.
using ChooseSaveTarget = std::function<std::optional<Result<std::string>>(const std::string& proposed_name)>;

// "contentBase64" to bytes: "Report is too large" over the limit, "Invalid
// report encoding" for anything but padded standard base64.
Result<std::string> decode_save_base64(std::string_view text);

// The name the dialog proposes: the final component of `filename` taken as a
// path; absent when it has none ("", "/", "a/..") or it is not valid UTF-8.
std::optional<std::string> proposed_file_name(std::string_view filename);

// `save_with_dialog`: slot, name ("Invalid filename"), dialog, write. The
// chosen path as a JSON string, or null when the dialog was cancelled.
Result<Json> save_with_dialog(const ChooseSaveTarget& choose, std::string_view filename, std::string_view bytes);

// `write_file_atomically`: ".vaxo-save-{uuid}.tmp" beside `destination`,
// created new, written, fsynced, renamed over it, the folder synced. On
// failure the temporary file is gone and the destination untouched.
Status write_file_atomically(const std::string& destination, std::string_view bytes);

}  // namespace vaxo
