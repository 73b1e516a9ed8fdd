#pragma once
// File-bridge operations on single entries: stat, list and remove. Each takes
// the request's JSON text and yields its answer's JSON text or an error text.
// Paths are used as given (relative ones against the current folder); no
// confinement applies. Blocking: run off the UI thread.

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vaxo {

// {"kind":"file","path","sizeBytes"} for a regular file (links followed),
// {"kind":"not_file","path"} for anything else that exists, and
// {"kind":"missing","path"} when nothing is there.
Result<std::string> stat_desktop_file(std::string_view request_text);

// [{"name": ...}, ...] in the order the system enumerates the folder; names
// that are not valid UTF-8 are converted with U+FFFD replacements.
Result<std::string> list_desktop_directory(std::string_view request_text);

// Removes a file, a link (never what it points to) or a folder with everything
// beneath it, holding an update-gate slot throughout. {"ok":true}.
Result<std::string> remove_desktop_path(std::string_view request_text);

}  // namespace vaxo
