#pragma once
// The installation's environment identifier ("environment-id"): one v4 UUID,
// created once through a hard link so that concurrent first calls (threads or
// processes) agree on one value, and never rewritten.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vaxo {

inline constexpr const char* kEnvironmentIdFileName = "environment-id";

// The identifier in hyphenated lowercase form, creating it on first use.
Result<std::string> get_environment_id(const std::optional<std::filesystem::path>& data_dir);

// Reads an existing identifier leniently (white space, any standard UUID form).
Result<std::string> read_environment_id(const std::filesystem::path& path);
// The identifier that a file's text holds, in hyphenated lowercase form.
Result<std::string> environment_id_from_text(std::string_view text);

}  // namespace vaxo
