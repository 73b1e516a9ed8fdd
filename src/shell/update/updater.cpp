/*
 * Takes an update from the endpoint's answer to the replaced executable. check fetches a manifest
 * and turns it into an AvailableUpdate, download fetches the package that names and returns its
 * bytes, and install puts them in place of the executable. An Updater keeps only its settings and
 * the running version, so what passes between the steps travels in the AvailableUpdate and the
 * package bytes. Both download and install go through verify. After install, the trial in
 * update_restart.hpp decides whether the new file stays.
 */
#include "shell/update/updater.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "config/plugin_settings.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_names.hpp"
#include "platform/process_jobs/child_launch.hpp"
#include "shell/update/minisign.hpp"
#include "shell/update/update_manifest.hpp"
#include "shell/update/update_restart.hpp"
#include "support/os_error.hpp"
#include "support/utf8.hpp"
#include "support/version.hpp"

namespace vaxo {

namespace {

// Trims spaces, not tabs, and drops empty items: "a, ,b " gives "a" and "b". A URL that itself
// contains a comma would be split.
std::vector<std::string> split_endpoints(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    std::size_t at = text.find(',');
    std::string_view item = text.substr(0, at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    // Must come before the remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace

UpdaterSettings configured_updater_settings() {
  UpdaterSettings settings;
  settings.endpoints = plugin_settings().updater_endpoints();
  settings.pubkey = plugin_settings().updater_pubkey();
#ifdef VAXO_DEVELOPMENT
  // A variable that is set but empty clears the endpoints, which makes check answer
  // kNoUpdaterEndpoints. The key below differs: an empty variable leaves the compiled-in key.
  if (const char* endpoints = std::getenv("VAXO_DEV_UPDATER_ENDPOINTS"))
    settings.endpoints = split_endpoints(endpoints);
  if (const char* pubkey = std::getenv("VAXO_DEV_UPDATER_PUBKEY"); pubkey && *pubkey) settings.pubkey = pubkey;
#else
  (void)split_endpoints;
#endif
  return settings;
}

Updater::Updater(UpdaterSettings settings, std::string current_version)
    : settings_(std::move(settings)), current_version_(std::move(current_version)) {}

Result<std::optional<AvailableUpdate>> Updater::check(const UpdateCheckRequest& request) const {
  // Also ensures that the loop below runs at least once, so last_error has been set by a failed
  // fetch when the end is reached.
  if (settings_.endpoints.empty()) return err(kNoUpdaterEndpoints);
  auto current = parse_semver(current_version_);
  if (!current)
    return err(fmt::format("The running version \"{}\" is not valid: {}", current_version_, current.error()));

  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    UpdateFetchRequest fetch;
    fetch.url = endpoint;
    fetch.headers = request.headers;
    fetch.timeout = request.timeout;
    fetch.max_body = kMaxManifestBytes;
    fetch.allow_loopback_http = settings_.allow_loopback_http;
    fetch.ca_file = settings_.ca_file;
    fetch.cancel = request.cancel;
    auto body = fetch_update_resource(fetch);
    if (!body) {
      last_error = body.error();
      // The flag is read only after a failed fetch. Without this, a cancelled check would go on to
      // the remaining endpoints.
      if (request.cancel && request.cancel->load()) break;
      continue;
    }
    auto manifest = parse_update_manifest(*body);
    if (!manifest) return err(manifest.error());
    // Tested before the versions are compared, so a refused URL is an error even when there is
    // nothing newer to offer.
    if (auto allowed = check_update_url(manifest->url, settings_.allow_loopback_http); !allowed) {
      return err(allowed.error());
    }
    const auto order = manifest->semver <=> *current;
    // With 1.2.0 running, 1.3.0 is offered either way, 1.1.9 only when downgrades are allowed, and
    // 1.2.0 in neither case.
    const bool offered = settings_.allow_downgrades ? order != 0 : order > 0;
    if (!offered) return std::optional<AvailableUpdate>();
    AvailableUpdate update;
    update.version = std::move(manifest->version);
    // Copied, not moved: this method is const and the Updater can be asked again.
    update.current_version = current_version_;
    update.notes = std::move(manifest->notes);
    update.pub_date = std::move(manifest->pub_date);
    update.download_url = std::move(manifest->url);
    update.signature = std::move(manifest->signature);
    update.headers = request.headers;
    update.timeout = request.timeout;
    return std::optional<AvailableUpdate>(std::move(update));
  }
  return err(last_error);
}

Status Updater::verify(const AvailableUpdate& update, std::string_view package) const {
  // A build without a key can still check for updates, but download and install both stop here.
  if (settings_.pubkey.empty()) return err("The updater has no public key to verify the update with");
  return verify_minisign_base64(settings_.pubkey, update.signature, package);
}

Result<std::string> Updater::download(const AvailableUpdate& update, const std::atomic<bool>* cancel,
                                      const DownloadProgress& progress) const {
  UpdateFetchRequest fetch;
  fetch.url = update.download_url;
  fetch.headers = update.headers;
  fetch.timeout = update.timeout;
  // The package is held in memory as a whole, so this limit of 268,435,456 bytes also bounds the
  // memory the body takes.
  fetch.max_body = kMaxPackageBytes;
  fetch.allow_loopback_http = settings_.allow_loopback_http;
  fetch.ca_file = settings_.ca_file;
  fetch.cancel = cancel;
  fetch.progress = progress;
  auto body = fetch_update_resource(fetch);
  if (!body) return err(body.error());
  // The bytes leave this method only after the signature matched; on a mismatch they are dropped
  // with the error.
  if (auto verified = verify(update, *body); !verified) return err(verified.error());
  // Moves the package into the result instead of copying up to 256 MiB.
  return std::move(*body);
}

Status Updater::install(const AvailableUpdate& update, std::string_view package,
                        const std::filesystem::path& executable) const {
  // Nothing ties `package` to an earlier download call, so install relies on its own check alone.
  if (auto verified = verify(update, package); !verified) return verified;
  // The package is written beside the executable as a candidate and must run
  // here before it may take the executable's place.
  const auto folder = executable.parent_path();
  // It lies in the executable's folder because a rename is atomic only within one file system. The
  // unique name keeps two installs from sharing a candidate.
  const auto candidate = folder / unique_temp_name(".update-candidate-", "");
  AtomicWriteOptions options;
  // The candidate needs its execute bits already, since answers_version starts it before the
  // rename.
  options.mode = 0755;
  options.sync_folder = true;
  if (auto written = replace_file_atomically(candidate, package, unique_temp_name(".update-", ".tmp"), options);
      !written) {
    return err(fmt::format("Could not replace {}: {}", executable.string(), written.error()));
  }
  // Each failure from here to the final rename must call this, or the candidate stays in the
  // folder. After a successful rename its name no longer exists.
  auto remove_candidate = [&] { (void)remove_file(candidate.string()); };
  if (auto runs = answers_version(candidate, update.version, settings_.version_check_limit); !runs) {
    remove_candidate();
    return err("The downloaded program does not run here: " + runs.error());
  }
  // The previous executable stays until the new one has shown its first page.
  const auto previous = previous_executable_path(executable);
  // link_file cannot take a name that exists, so a file left by an earlier install goes first.
  // ENOENT only means there was none.
  if (auto removed = remove_file(previous.string()); !removed && removed.error().code != ENOENT) {
    const std::string why = os_error_text(removed.error().code);
    remove_candidate();
    return err(fmt::format("Could not keep the previous {}: {}", executable.string(), why));
  }
  // A hard link gives the old file a second name while the first stays in place, so there is no
  // moment without an executable at its path.
  if (auto kept = link_file(executable.string(), previous.string()); !kept) {
    const std::string why = os_error_text(kept.error().code);
    remove_candidate();
    return err(fmt::format("Could not keep the previous {}: {}", executable.string(), why));
  }
  // Swaps the name to the new file in one step. The old file lives on under the previous name,
  // which the watcher is started from.
  if (auto replaced = rename_file(candidate.string(), executable.string()); !replaced) {
    const std::string why = os_error_text(replaced.error().code);
    remove_candidate();
    (void)remove_file(previous.string());
    return err(fmt::format("Could not replace {}: {}", executable.string(), why));
  }
  // Makes the changed names last through a power loss. By now the update is in place, so the
  // outcome is not reported.
  sync_folder(folder);
  return {};
}

Status answers_version(const std::filesystem::path& program, std::string_view version,
                       std::chrono::milliseconds limit) {
  // At most 4096 bytes of output are asked for, as a version line is short.
  auto ran = run_program_output({program.string(), "--version"}, limit, 4096);
  if (!ran) return err(ran.error());
  if (ran->status != 0) return err("--version exited with status " + std::to_string(ran->status));
  std::string_view printed = ran->stdout_text;
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r' || printed.back() == ' '))
    printed.remove_suffix(1);
  // Compared as text, not as versions: "1.2.0\n" matches 1.2.0 after trimming, but "vaxo 1.2.0"
  // does not. The output may hold arbitrary bytes, hence utf8_lossy for the message.
  if (printed != version) return err(fmt::format("--version printed \"{}\", not {}", utf8_lossy(printed), version));
  return {};
}

// Call this before install. Once another file has been renamed over the running one, Linux shows
// this link with " (deleted)" after the path, and resolving it fails.
Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return err("Could not find the running program: " + os_error_text(ec.value()));
  return path;
}

}  // namespace vaxo
