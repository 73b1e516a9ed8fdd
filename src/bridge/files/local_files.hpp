#pragma once
// Local files the user picked: the pick is the grant. `pick_local_files`
// records the canonical path of every file chosen in the open dialog; the
// readers accept a path only when its canonical form was picked. The grant is
// the path, not the file that was there: an editor that saves by writing a new
// file and renaming it over the old one leaves it readable. The granted path
// is then opened with no link in any component, without blocking, and only a
// regular file is read, so a path that now resolves through a link, to
// another place, or to a FIFO, device or folder is refused. Metadata and
// content come from the one open descriptor.
//
// Blocking: run off the UI thread. Failures are the texts the page receives.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regular_file.hpp"
#include "support/json.hpp"
#include "support/poison_mutex.hpp"
#include "support/result.hpp"

namespace vaxo {

// Managed state: canonical paths of the picked files (compared exactly, byte
// for byte). Only ever added to.
struct SelectedLocalFiles {
  static constexpr std::string_view kStateTypeName = "vaxo_security_desktop_lib::SelectedLocalFiles";
  PoisonMutex<std::set<std::string>> paths;
};

// Files larger than this are refused by the preview.
inline constexpr std::uint64_t kPreviewLimit = 10'485'760;

// The media type for a file name's extension (ASCII-lowercased; the text
// after the last dot of the final component, none for a leading dot only).
std::string_view media_type_for(std::string_view path);

// `LocalFileMetadata`, in its key order.
struct LocalFileMetadata {
  std::string path;  // as the caller passed it
  std::string name;
  std::string_view media_type;
  std::uint64_t size = 0;
  std::uint64_t last_modified = 0;
};
OrderedJson metadata_record(const LocalFileMetadata& metadata);

// The record for `requested` from the status of the file at `canonical`:
// "Selected path is not a file" for anything but a regular file.
Result<LocalFileMetadata> metadata_from_status(std::string requested, const std::string& canonical,
                                               const struct stat& info);

// `local_file_metadata`: stat (links followed), then metadata_from_status.
// "Metadata error: {}" when the file cannot be looked at.
Result<LocalFileMetadata> local_file_metadata(std::string requested, const std::string& canonical);

// `resolve_selected_local_file`: the canonical path, or "File is no longer
// available" / "Select this file in the Desktop picker first" / "Selected
// file lock poisoned".
Result<std::string> resolve_selected_local_file(const std::string& path, SelectedLocalFiles& grants);

// One entry the open dialog gave: a local path, or why it is not one.
using PickedEntry = Result<std::string>;

// `pick_local_files`: `choose` shows the dialog (empty: cancelled); every
// picked file is canonicalized, checked to be a regular file and granted, in
// order. The first failure ends the command; earlier picks stay granted.
// The JSON array of the picked paths as given by the dialog.
Result<Json> pick_local_files(const std::function<std::vector<PickedEntry>()>& choose, SelectedLocalFiles& grants);

// `get_local_file_metadata`.
Result<OrderedJson> get_local_file_metadata(const std::string& path, SelectedLocalFiles& grants);

// `read_local_file_payload`: the `LocalFilePayload` as compact JSON text. The
// content is read a slice at a time and each slice encoded straight into the
// answer's text, so a large file is held once, as text. `wanted` (when given)
// is asked before each slice: a read the page no longer wants stops there and
// frees what it holds.
Result<std::string> read_local_file_payload(const std::string& path, bool preview, SelectedLocalFiles& grants,
                                            const std::function<bool()>& wanted = {});

}  // namespace vaxo
