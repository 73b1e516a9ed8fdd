#pragma once
// Files the user picked in one of the program's open dialogs. A pick is the
// only thing that lets a page name a machine file for the framework to read
// (an image by path): every open dialog records the canonical path of each
// file chosen, and a reader accepts a path only when its canonical form was
// picked. Any other path gets one refusal text, the same whether or not it
// exists. Folders picked in a folder dialog grant nothing.
//
// Platform-free and thread-safe; only ever added to within a launch.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vaxo {

// The refusal for a path that was not picked (or cannot be looked at).
inline constexpr const char* kNotPickedError = "this file was not picked in a file dialog of the program";

class PickedFiles {
 public:
  // Records `paths` (local paths an open dialog gave); a path that cannot be
  // canonicalized is skipped.
  void grant(const std::vector<std::string>& paths);

  // The canonical form of `path` when it was picked, else kNotPickedError.
  Result<std::string> resolve(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> canonical_;
};

}  // namespace vaxo
