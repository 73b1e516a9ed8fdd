/*
 * Takes an update from the menu choice to the restart, on a detached thread that blocks on each
 * check, download and question. run_update_flow first asks whether an update exists, then loops:
 * every pass checks again, and either downloads and asks for consent or installs the package kept
 * from an earlier pass. A package is installed only if the newest check still describes the same
 * update, so consent is always followed by another check. Two process-wide flags hold the state
 * shared between threads: one admits a single flow, the other tells it that the program is
 * exiting. The install gate is taken just before installation and released on each failure after
 * that, but kept once the installation has succeeded.
 */
#include "shell/update/update_flow.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>
#include <utility>

#include "framework/host/app.hpp"
#include "platform/atomic_file.hpp"
#include "platform/folders.hpp"
#include "shell/update/app_menu.hpp"
#include "shell/update/update_restart.hpp"
#include "support/logger.hpp"
#include "support/version.hpp"

namespace vaxo {

namespace {

// Claimed by compare-exchange in run_update_flow, so of two flows started together only one goes
// on.
std::atomic<bool> g_flow_running{false};
// Handed to each spawned flow as its context.cancel. Nothing here clears it, so a flow started
// after it is set ends after its first check.
std::atomic<bool> g_flow_cancel{false};

// The running flow's progress dialog, for a second menu choice to bring forward.
std::mutex g_progress_mutex;
// Not owning: the ShownProgress on the flow's thread owns the dialog. Read and write it only under
// g_progress_mutex.
ProgressDialog* g_progress = nullptr;

// A progress dialog shown for one step of the flow; Cancel sets the flow's
// flag. Gone (and no longer reachable from the menu) when this ends.
class ShownProgress {
 public:
  // The flag is shared: a Cancel may still arrive while the dialog closes.
  ShownProgress(const UpdateFlowContext& context, ProgressDialogSpec spec,
                const std::shared_ptr<std::atomic<bool>>& cancelled) {
    // Without an opener dialog_ stays null, so users of get() must test for null.
    if (!context.progress) return;
    dialog_ = context.progress(spec, [cancelled] { cancelled->store(true, std::memory_order_release); });
    std::lock_guard lock(g_progress_mutex);
    g_progress = dialog_.get();
  }
  ~ShownProgress() {
    {
      // The pointer is cleared in the destructor's body, before the member dialog_ is destroyed.
      // As present() is called under the same mutex, a menu choice can't reach a dialog that is
      // already gone.
      std::lock_guard lock(g_progress_mutex);
      if (g_progress == dialog_.get()) g_progress = nullptr;
    }
  }
  ShownProgress(const ShownProgress&) = delete;
  ShownProgress& operator=(const ShownProgress&) = delete;
  ProgressDialog* get() { return dialog_.get(); }

 private:
  std::unique_ptr<ProgressDialog> dialog_;
};

// Decimal megabytes with one digit: 12345678 bytes give "12.3 MB".
std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// Used only for failures that come before the installer runs, when the promise still holds. Once
// the installer has been called, kInstallFailedText takes its place.
constexpr std::string_view kTryAgain =
    "Your current app has not been changed. Choose Help > Check for Updates to try again.";
constexpr std::string_view kInstallFailedText =
    "The installer reported an error, and Desktop cannot confirm what changed. Close and reopen Orvane Dazorari "
    "Desktop to check its version before trying again.";
constexpr std::string_view kInvalidUpdateVersion = "Invalid update version";
constexpr std::string_view kCouldNotPrepare = "Could not prepare update verification";
constexpr std::string_view kCouldNotSave = "Could not save update verification. The update was not started.";

MessageDialog dialog(std::string title, MessageDialogKind kind, std::string message,
                     std::vector<std::string> buttons = {}) {
  return MessageDialog{std::move(title), kind, std::move(message), std::move(buttons)};
}

// For refusals that may pass, such as a busy gate: a yes sends the flow round its loop again
// instead of ending it.
MessageDialog refusal_dialog(std::string_view reason) {
  return dialog("Update not started", MessageDialogKind::Info,
                fmt::format("{}\n\nChoose Install now to try again. Desktop will close.", reason),
                {"Install now", "Later"});
}

// Compares ASCII letters without case and without the locale, as HTTP header names require: 'C' is
// 67, plus 32 is 99, 'c'.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class ConfiguredDesktopUpdater final : public DesktopUpdater {
 public:
  explicit ConfiguredDesktopUpdater(std::string current_version) : current_version_(std::move(current_version)) {}

  Result<std::optional<AvailableUpdate>> check(const UpdateCheckRequest& request) override {
    return updater().check(request);
  }
  Result<std::string> download(const AvailableUpdate& update, const std::atomic<bool>* cancel,
                               const DownloadProgress& progress) override {
    return updater().download(update, cancel, progress);
  }
  Status install(const AvailableUpdate& update, std::string_view package) override {
    // Resolved once, so the install, the watcher and the rollback all act on the same path.
    auto executable = running_executable();
    if (!executable) return err(executable.error());
    if (auto installed = updater().install(update, package, *executable); !installed) return installed;
    // Without its watcher a new program that fails to start would never be
    // rolled back, so the update is undone instead.
    if (auto watching = start_update_watcher(*executable); !watching) {
      (void)restore_previous_executable(*executable);
      // The flow sees this as a failed installation: it releases the gate and does not restart,
      // although the installer itself had succeeded.
      return err("Could not watch the restart: " + watching.error());
    }
    return {};
  }

 private:
  // Built anew for each check, download and install, so nothing is remembered between the calls;
  // what a later step needs travels in the AvailableUpdate.
  Updater updater() const { return Updater(configured_updater_settings(), current_version_); }
  std::string current_version_;
};

// Step 7: what must hold before the installer may start. The reason when it
// does not; the gate is released again in that case.
std::optional<std::string> prepare_install(const UpdateFlowContext& context, const AvailableUpdate& update) {
  // Expects the gate to be held and data_dir to be set; run_update_flow sees to both before
  // calling.
  std::optional<std::string> reason;
  // Must come before the write, which puts both versions into JSON unescaped. Equal versions are
  // refused too, as the record would then describe no change.
  if (!is_valid_update_version(context.current_version) || !is_valid_update_version(update.version) ||
      context.current_version == update.version) {
    reason = std::string(kInvalidUpdateVersion);
  } else {
    // The error_code overload reports failure without throwing; a folder that already exists is
    // not an error.
    std::error_code ec;
    std::filesystem::create_directories(*context.data_dir, ec);
    if (ec) {
      reason = std::string(kCouldNotPrepare);
    } else if (!write_pending_desktop_update(*context.data_dir, context.current_version, update.version)) {
      reason = std::string(kCouldNotSave);
    }
  }
  if (reason) context.gate->end_update_install();
  return reason;
}

}  // namespace

bool update_flow_running() { return g_flow_running.load(std::memory_order_acquire); }

// Only sets the flag and returns at once, without waiting for the flow to end.
void cancel_update_flows() { g_flow_cancel.store(true, std::memory_order_release); }

void reset_update_flow_for_test() { g_flow_running.store(false, std::memory_order_release); }

// "1.4.0-rc.1+7" passes and "v1.4.0" fails on its first character. The empty text is refused
// before text[0] is read. Widening the character set to quotes, backslashes or control characters
// would break the record that write_pending_desktop_update builds.
bool is_valid_update_version(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  if (text[0] < '0' || text[0] > '9') return false;
  for (char c : text) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Only CheckFailed and InstallFailed use `text`: the first quotes it within its message, the
// second shows it as the whole message. The other kinds drop it.
MessageDialog update_error_dialog(UpdateErrorKind kind, std::string_view text) {
  switch (kind) {
    case UpdateErrorKind::CheckFailed:
      return dialog("Update Error", MessageDialogKind::Error,
                    fmt::format("Failed to check for updates: {}\n\n{}", text, kTryAgain));
    case UpdateErrorKind::NoLongerAvailable:
      return dialog("No Updates", MessageDialogKind::Info,
                    fmt::format("The update is no longer available. {}", kTryAgain));
    case UpdateErrorKind::DownloadFailed:
      return dialog("Update download failed", MessageDialogKind::Error,
                    fmt::format("The update could not be downloaded or verified. {}", kTryAgain));
    case UpdateErrorKind::NotStarted:
      return dialog("Update not started", MessageDialogKind::Error,
                    "The update could not be prepared. No installation was started.");
    case UpdateErrorKind::InstallFailed:
      return dialog("Update did not finish", MessageDialogKind::Error, std::string(text));
  }
  return {};
}

Status write_pending_desktop_update(const std::filesystem::path& folder, std::string_view from,
                                    std::string_view target) {
  // Both texts passed is_valid_update_version: nothing in them needs escaping.
  std::string record;
  // A starting size, not a limit: the fixed text takes 23 bytes, so two 80-byte versions make 183
  // and the string grows.
  record.reserve(128);
  record += R"({"from":")";
  record += from;
  record += R"(","target":")";
  record += target;
  record += R"("})";
  AtomicWriteOptions options;
  // Syncing the folder makes the rename itself durable, so the record is on disk before the
  // installer starts.
  options.sync_folder = true;
  return replace_file_atomically(folder / kPendingDesktopUpdateFile, record, unique_temp_name(".update-", ".tmp"),
                                 options);
}

// Three outcomes to keep apart: an error when the check failed, an empty optional when there is no
// update, and otherwise the update prepared for its download.
Result<std::optional<AvailableUpdate>> check_for_desktop_update(const UpdateFlowContext& context) {
  UpdateCheckRequest request;
  request.headers = {{"cache-control", "no-cache"}};
  request.timeout = context.check_timeout;
  request.cancel = context.cancel;
  auto checked = context.updater->check(request);
  if (!checked) return err(checked.error());
  if (!checked->has_value()) return std::optional<AvailableUpdate>();
  AvailableUpdate update = std::move(**checked);
  // Any spelling of the header is removed first, so the download request carries exactly one
  // cache-control value.
  std::erase_if(update.headers, [](const auto& h) { return same_name(h.first, "cache-control"); });
  update.headers.emplace_back("cache-control", "no-cache");
  // With the defaults, the check may take 30 seconds and the download 900.
  update.timeout = context.download_timeout;
  return std::optional<AvailableUpdate>(std::move(update));
}

void run_update_flow(UpdateFlowContext context) {
  bool idle = false;
  // The loser of the exchange leaves before FlowEnd exists, so it can't clear the winner's flag.
  // g_progress is null while the running flow shows a question, and then nothing happens.
  if (!g_flow_running.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
    std::lock_guard lock(g_progress_mutex);
    if (g_progress) g_progress->present();
    return;
  }
  // The end of the flow, whichever way it ends; only a started installation
  // keeps the flag (the program is restarting).
  struct FlowEnd {
    bool restarting = false;
    ~FlowEnd() {
      if (!restarting) g_flow_running.store(false, std::memory_order_release);
    }
  } flow_end;

  // The user's Cancel in a progress dialog: the flow ends without a further dialog.
  auto user_cancelled = std::make_shared<std::atomic<bool>>(false);
  // Joins the user's Cancel with the program's exit; either one also keeps ask() from showing
  // further dialogs.
  auto cancelled = [&] {
    return user_cancelled->load(std::memory_order_acquire) ||
           (context.cancel != nullptr && context.cancel->load(std::memory_order_acquire));
  };
  auto checking = [&] {
    // Lives until the check has returned, so the progress dialog is gone before the result is
    // shown.
    ShownProgress shown(context, {"Checking for Updates", "Asking for the latest version…"}, user_cancelled);
    return check_for_desktop_update(context);
  };
  // A dialog's answer; no dialog once the program is exiting.
  auto ask = [&](const MessageDialog& d) { return !cancelled() && context.dialog(d); };

  // First check.
  auto first = checking();
  // Tested before the result, since an abandoned check may come back as an error that should not
  // be reported.
  if (cancelled()) return;
  if (!first) {
    log::error(kLogTarget, "Failed to check for updates: {}", first.error());
    ask(dialog("Update Error", MessageDialogKind::Error, "Failed to check for updates: " + first.error()));
    return;
  }
  if (!first->has_value()) {
    log::info(kLogTarget, "No updates available");
    ask(dialog("No Updates", MessageDialogKind::Info, "You're running the latest version."));
    return;
  }
  const std::string offered = (*first)->version;
  // Only the version text is kept, for the question. What gets downloaded is decided by the check
  // at the top of the loop, which may already offer something newer.
  first = std::optional<AvailableUpdate>();
  log::info(kLogTarget, "Update available: {}", offered);
  if (!ask(dialog("Update Available", MessageDialogKind::Info,
                  fmt::format("Version {} is available. Download the update? You will be asked before anything is "
                              "installed.",
                              offered),
                  {"Download", "Not now"}))) {
    return;
  }

  // Keeps the bytes together with the update they were verified for, so one can't be installed
  // under the other's name.
  struct Verified {
    AvailableUpdate update;
    std::string package;
  };
  std::optional<Verified> verified_download;
  // The usual run takes two passes: the first downloads 1.5.0 and asks, the second checks again,
  // finds 1.5.0 unchanged and installs it. If the second check offers 1.6.0, the held package is
  // dropped, 1.6.0 is downloaded and the user is asked again.
  while (true) {
    // Re-check before every download and every installation.
    auto again = checking();
    if (cancelled()) return;
    if (!again) {
      log::warn(kLogTarget, "Desktop update recheck failed: {}", again.error());
      ask(update_error_dialog(UpdateErrorKind::CheckFailed, again.error()));
      return;
    }
    if (!again->has_value()) {
      ask(update_error_dialog(UpdateErrorKind::NoLongerAvailable));
      return;
    }
    AvailableUpdate next = std::move(**again);

    std::optional<Verified> held;
    if (verified_download) {
      const AvailableUpdate& h = verified_download->update;
      // All three must match: the same version published again with another URL or signature
      // counts as a different update.
      if (next.version == h.version && next.download_url == h.download_url && next.signature == h.signature) {
        held = std::move(verified_download);
      } else {
        log::info(kLogTarget, "Desktop update changed from {} to {} before installation", h.version, next.version);
      }
      // A moved-from optional still holds a value, so it is emptied explicitly. After a mismatch
      // this also frees the old package before the next one is downloaded.
      verified_download.reset();
    }

    if (!held) {
      // Download and verify the re-check's update, then ask once more.
      Result<std::string> package = err("not downloaded");
      {
        // The enclosing block closes this dialog before the next question or error appears.
        ShownProgress shown(context, {"Downloading Update", fmt::format("Downloading version {}…", next.version)},
                            user_cancelled);
        // At most a few updates a second reach the dialog, whatever the transfer's pace.
        auto shown_at = std::chrono::steady_clock::time_point();
        // Runs during the download; its answer decides whether the transfer goes on.
        DownloadProgress progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
          if (user_cancelled->load(std::memory_order_acquire)) return false;
          const auto now = std::chrono::steady_clock::now();
          // Ten updates a second at most. A skipped report only leaves the dialog as it was; the
          // Cancel test above runs on every report.
          if (shown.get() && now - shown_at >= std::chrono::milliseconds(100)) {
            shown_at = now;
            if (total) {
              // 5000000 of 20000000 bytes gives 0.25 and "5.0 MB of 20.0 MB".
              shown.get()->update(static_cast<double>(received) / static_cast<double>(*total),
                                  megabytes(received) + " of " + megabytes(*total));
            } else {
              shown.get()->update(std::nullopt, megabytes(received));
            }
          }
          return true;
        };
        package = context.updater->download(next, context.cancel, progress);
      }
      // Comes before the package is looked at, so a Cancel is not reported as a failed download,
      // and it counts even if the last bytes had already arrived.
      if (user_cancelled->load(std::memory_order_acquire)) {
        log::info(kLogTarget, "Desktop update download cancelled");
        return;
      }
      if (cancelled()) return;
      if (!package) {
        log::warn(kLogTarget, "Desktop update download or signature verification failed: {}", package.error());
        ask(update_error_dialog(UpdateErrorKind::DownloadFailed));
        return;
      }
      if (!ask(dialog("Ready to install", MessageDialogKind::Info,
                      fmt::format("Install version {}? Desktop will close. Save your work and close terminal "
                                  "sessions first. It will not install while local commands or file operations are "
                                  "active. If Desktop does not reopen, open it yourself to confirm the version.",
                                  next.version),
                      {"Install now", "Later"}))) {
        return;
      }
      // Goes back to the check instead of installing directly, as the question may have stayed
      // open for a long time.
      verified_download = Verified{std::move(next), std::move(*package)};
      continue;
    }

    // The install gate.
    if (!context.data_dir) {
      // The gate has not been taken yet, so there is nothing to release.
      ask(update_error_dialog(UpdateErrorKind::NotStarted));
      return;
    }
    std::optional<std::string> refusal;
    // When admission is refused the gate was never held; when preparation fails, prepare_install
    // has released it. Either way the gate is free while the refusal dialog waits for an answer.
    if (auto admitted = context.gate->begin_update_install(); !admitted) {
      refusal = admitted.error();
    } else {
      refusal = prepare_install(context, held->update);
    }
    if (refusal) {
      if (!ask(refusal_dialog(*refusal))) return;
      // Put back so that trying again needs no second download, provided the next check still
      // matches.
      verified_download = std::move(held);
      continue;
    }

    // Install; success restarts the program as the new executable.
    if (auto installed = context.updater->install(held->update, held->package); !installed) {
      log::error(kLogTarget, "Desktop update installation failed: {}", installed.error());
      // Without this release the gate would stay closed after a failed installation, as
      // prepare_install only releases it for its own failures.
      context.gate->end_update_install();
      ask(update_error_dialog(UpdateErrorKind::InstallFailed, kInstallFailedText));
      return;
    }
    // Set before restart() is called, so that FlowEnd leaves g_flow_running set and no second flow
    // can begin while the program restarts.
    flow_end.restarting = true;
    held.reset();
    if (context.restart) context.restart();
    return;
  }
}

std::unique_ptr<DesktopUpdater> configured_desktop_updater(std::string current_version) {
  return std::make_unique<ConfiguredDesktopUpdater>(std::move(current_version));
}

void spawn_update_flow(App app) {
  // The thread is detached and may outlive the caller, so it owns its App, and the callbacks below
  // capture copies of it.
  std::thread([app = std::move(app)] {
    UpdateFlowContext context;
    context.data_dir = app_data_folder();
    const std::string& version = app.config().version;
    auto parsed = parse_semver(version);
    // The parsed form is preferred so that versions are compared in one spelling. A version that
    // does not parse is passed on as it stands and still has to satisfy is_valid_update_version
    // before an installation.
    context.current_version = parsed ? parsed->to_string() : version;
    context.updater = configured_desktop_updater(context.current_version);
    context.dialog = [app](const MessageDialog& d) { return show_message_dialog(app, d); };
    context.progress = [app](const ProgressDialogSpec& spec, std::function<void()> on_cancel) {
      return open_progress_dialog(app, spec, std::move(on_cancel));
    };
    context.restart = [app] { app.restart(); };
    context.gate = &desktop_update_gate();
    context.cancel = &g_flow_cancel;
    run_update_flow(std::move(context));
  }).detach();
}

void handle_menu_event(App& app, const std::string& item_id) {
  // Each choice starts a thread, even while a flow is running; run_update_flow sorts out the
  // second one.
  if (item_id == kCheckForUpdatesId) spawn_update_flow(app);
}

}  // namespace vaxo
