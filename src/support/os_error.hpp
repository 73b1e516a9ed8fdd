#pragma once
#include <string>

namespace vaxo {

// The operating system's message for an errno value followed by " (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

// The same for the calling thread's current errno.
std::string last_os_error_text();

}  // namespace vaxo
