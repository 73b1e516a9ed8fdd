#pragma once
// Shared helpers for the file-bridge tests: real files in a real temporary
// folder, and the bridge driven after approval, as the page's request reaches it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bridge/files/file_bridge.hpp"
#include "fixtures/temp_dir.hpp"
#include "support/json.hpp"

namespace vaxo::testing_files {

namespace fs = std::filesystem;

inline void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The approved operation as the page would send it, run through the bridge.
inline Result<Json> run(const Json& operation) { return run_desktop_file_request(operation); }

// The command's outcome as one text: the answer's compact JSON, or "error: " and the rejection.
inline std::string outcome(const Result<Json>& result) {
  return result.ok() ? dump_json(*result) : "error: " + result.error();
}

// Runs the body with the current folder set to `dir`, restoring it afterwards.
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~CurrentFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

}  // namespace vaxo::testing_files
