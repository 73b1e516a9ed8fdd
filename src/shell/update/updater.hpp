#pragma once
// The program's updater: asks the configured endpoints for the release
// manifest, offers a newer version, downloads its package and verifies the
// package's minisign signature against the configured public key, and
// installs it by replacing the running executable atomically.
//
// The package is the program's executable for this platform. Nothing is
// written before its signature has been checked, and the check is repeated
// right before the executable is replaced.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/update/update_fetch.hpp"
#include "support/result.hpp"

namespace vaxo {

inline constexpr std::size_t kMaxPackageBytes = 256 * 1024 * 1024;
inline constexpr const char* kNoUpdaterEndpoints = "Updater does not have any endpoints set.";

#ifdef VAXO_DEVELOPMENT
inline constexpr bool kUpdaterAllowsLoopbackHttp = true;
#else
inline constexpr bool kUpdaterAllowsLoopbackHttp = false;
#endif

using DownloadProgress = std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public-key file
  bool allow_downgrades = false;
  // Development builds also take plain http on a loopback address.
  bool allow_loopback_http = kUpdaterAllowsLoopbackHttp;
  std::string ca_file;  // tests only: trust this CA bundle
  // How long a downloaded program has to answer "--version" before it replaces us.
  std::chrono::milliseconds version_check_limit{10000};
};

// The compiled-in settings; a development build takes VAXO_DEV_UPDATER_ENDPOINTS
// (comma-separated) and VAXO_DEV_UPDATER_PUBKEY (the setting's form) from the
// environment when they are set.
UpdaterSettings configured_updater_settings();

// How one check is asked: its request headers and time-out.
struct UpdateCheckRequest {
  UpdateHeaders headers;
  std::chrono::milliseconds timeout{30000};
  const std::atomic<bool>* cancel = nullptr;
};

struct AvailableUpdate {
  std::string version;  // the manifest's text
  std::string current_version;
  std::string notes;
  std::string pub_date;
  std::string download_url;
  std::string signature;  // Base64 of the signature file
  // Used for the download; start as the check's.
  UpdateHeaders headers;
  std::chrono::milliseconds timeout{30000};
};

class Updater {
 public:
  Updater(UpdaterSettings settings, std::string current_version);

  // The first endpoint that answers with 2xx decides; transport failures and
  // other statuses move on to the next one, and the last error is returned
  // when none answers. No endpoints: kNoUpdaterEndpoints. An answer that is
  // not a valid manifest, lacks this platform or has a package URL that these
  // settings refuse is an error. Absent when the offered version is not newer
  // than the running one (or, with downgrades allowed, equal to it).
  Result<std::optional<AvailableUpdate>> check(const UpdateCheckRequest& request) const;

  // The package bytes, whole, once their signature matched. `progress` is
  // told how far the transfer got; answering false abandons it.
  Result<std::string> download(const AvailableUpdate& update, const std::atomic<bool>* cancel = nullptr,
                               const DownloadProgress& progress = {}) const;

  // Verifies `package` once more, writes it beside `executable` (create-new,
  // mode 0755, fsync), runs it with "--version" (no shell, within the settings'
  // limit; it must print `update.version`), keeps the executable as its
  // previous file (update_restart.hpp) and renames the new one over it, then
  // syncs the folder. Any failure leaves `executable` as it was and no file behind.
  Status install(const AvailableUpdate& update, std::string_view package,
                 const std::filesystem::path& executable) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Status verify(const AvailableUpdate& update, std::string_view package) const;

  UpdaterSettings settings_;
  std::string current_version_;
};

// Runs `program --version` without a shell within `limit`: it must exit 0 and
// print `version` (trailing line end and spaces aside).
Status answers_version(const std::filesystem::path& program, std::string_view version,
                       std::chrono::milliseconds limit);

// The real path of the running executable (/proc/self/exe).
Result<std::filesystem::path> running_executable();

}  // namespace vaxo
