#pragma once
// Generated text attachments: text the page made, kept as files in the
// program's own data folder under "generated-text-attachments/{id}/{name}",
// both parts sanitised into one file-name component each, so that no other
// file can be named. A file is addressed only by that pair: identifiers (or
// names) that differ only in replaced characters name one file. Writes and
// removals hold an update-gate slot. Files are opened beneath the attachments
// folder and never through a link in the last component, so a link planted
// there does not lead out of it. Blocking: run off the UI thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {

inline constexpr std::string_view kAttachmentsFolder = "generated-text-attachments";

// One file-name component for `text`: ASCII letters, digits, '-', '.' and '_'
// stay, every other character (a multi-byte one too) becomes one '_' ("a/b"
// and "a b" are "a_b", "résumé.txt" is "r_sum_.txt"); then every dot at
// either end goes. Nothing left gives `fallback`. Never a separator, never
// "." or "..".
std::string sanitize_attachment_name(std::string_view text, std::string_view fallback);

// `generated_attachment_path`: {app_data}/generated-text-attachments/{id}/{name}.
// With `create`, the attachment's folder and its parents are made. Errors:
// "App data dir error: {}", "Directory error: {}".
Result<std::filesystem::path> generated_attachment_path(const std::optional<std::filesystem::path>& app_data,
                                                        std::string_view attachment_id, std::string_view file_name,
                                                        bool create);

// The three commands. `app_data` is the program's data folder (absent when
// it cannot be resolved).
Result<OrderedJson> write_generated_text_attachment(const std::optional<std::filesystem::path>& app_data,
                                                    std::string_view attachment_id, std::string_view file_name,
                                                    std::string_view content);
Result<OrderedJson> read_generated_text_attachment(const std::optional<std::filesystem::path>& app_data,
                                                   std::string_view attachment_id, std::string_view file_name);
Status remove_generated_text_attachment(const std::optional<std::filesystem::path>& app_data,
                                        std::string_view attachment_id, std::string_view file_name);

}  // namespace vaxo
