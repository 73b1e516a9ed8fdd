#pragma once
// The one way the program ends on a fault it cannot go on from: the line goes
// to standard error, every stdio stream is flushed, and the process ends with
// `code` at once, running no destructors and no atexit handlers (process-wide
// states that other threads may still touch are never destroyed).

#include <string_view>

namespace vaxo {

[[noreturn]] void fatal_exit(std::string_view line, int code);

}  // namespace vaxo
