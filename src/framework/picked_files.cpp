#include "framework/picked_files.hpp"

#include "platform/regular_file.hpp"

namespace vaxo {

void PickedFiles::grant(const std::vector<std::string>& paths) {
  std::vector<std::string> found;
  for (const std::string& path : paths)
    if (auto canonical = canonical_path(path)) found.push_back(std::move(*canonical));
  std::lock_guard lock(mutex_);
  canonical_.insert(found.begin(), found.end());
}

Result<std::string> PickedFiles::resolve(const std::string& path) const {
  // Looked up only after the path is canonical: whether a path that was not
  // picked exists never shows in the answer.
  auto canonical = canonical_path(path);
  if (!canonical) return err(kNotPickedError);
  std::lock_guard lock(mutex_);
  if (!canonical_.contains(*canonical)) return err(kNotPickedError);
  return std::move(*canonical);
}

}  // namespace vaxo
