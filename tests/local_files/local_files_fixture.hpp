#pragma once
// Real files in a real temporary folder for the local-file commands.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/temp_dir.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo::testing_local {

namespace fs = std::filesystem;

inline void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A file of `size` zero bytes that takes no disk space.
inline void put_sparse_file(const fs::path& path, std::uintmax_t size) {
  put_file(path, "");
  fs::resize_file(path, size);
}

inline std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The command's outcome as one text: the answer's compact JSON, or "error: " and the rejection.
template <class T>
std::string outcome(const Result<T>& result) {
  if (!result.ok()) return "error: " + result.error();
  if constexpr (std::is_same_v<T, std::string>) return *result;
  else return dump_json(*result);
}

// Sees whether a file is opened: inotify records every open of the watched file.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN);
  }
  // Events are queued as the open happens, so after the call they are there to read.
  bool opened() {
    alignas(inotify_event) char buffer[4096];
    return ::read(fd_.get(), buffer, sizeof buffer) > 0;
  }

 private:
  UniqueFd fd_;
};

}  // namespace vaxo::testing_local
