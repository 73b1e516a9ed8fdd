#pragma once
// What the running process knows of itself: its executable, its arguments and
// its working folder, read from /proc/self and the kernel.

#include <string>
#include <vector>

namespace vaxo {

// The absolute path of the running executable; empty when it cannot be read.
std::string own_executable();

// The arguments the process was started with (the program path first).
std::vector<std::string> own_arguments();

// The working folder; empty when it cannot be read.
std::string own_working_folder();

}  // namespace vaxo
