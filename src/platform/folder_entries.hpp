#pragma once
// The names in an open folder, read straight from the kernel (getdents64):
// nothing is allocated, so a clone that shares its parent's memory may list
// a folder too, and one call reads a few hundred entries.

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace vaxo {

// Calls `each(name)` for every entry of the folder open at `dir` but "." and
// "..". False when the listing failed part way.
template <typename Each>
bool each_folder_entry(int dir, Each&& each) {
  alignas(8) char buffer[16384];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got < 0) return false;
    if (got == 0) return true;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) each(entry->d_name);
      at += entry->d_reclen;
    }
  }
}

}  // namespace vaxo
