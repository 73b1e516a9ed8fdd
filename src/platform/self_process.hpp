#pragma once
// What the running process knows of itself: its executable, its arguments and
// its working folder, read from /proc/self and the kernel.

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/os_error.hpp"

namespace vaxo {

// The absolute path of the running executable; empty when it cannot be read.
std::string own_executable();

// The arguments the process was started with (the program path first).
std::vector<std::string> own_arguments();

// The working folder; empty when it cannot be read.
std::string own_working_folder();

// The effective user id and the process id.
uid_t own_user_id();
pid_t own_process_id();

// Ends the process at once with `code`: no atexit handlers, no destructors of
// statics (for a process whose other threads may still touch them).
[[noreturn]] void end_process_now(int code);

// Replaces the running program with `executable` and `arguments` (the program
// name first), with the descriptor limit the program was started with.
// Returns only when that failed ("execv").
OsError replace_process_image(const std::string& executable, const std::vector<std::string>& arguments);

// Forks a child that leads a session of its own, so it outlives the process
// that started this one and its terminal. For a small single-threaded helper
// process only, never for the program with its window.
enum class Detached { Parent, Child, Failed };
Detached detach_into_new_session();

}  // namespace vaxo
