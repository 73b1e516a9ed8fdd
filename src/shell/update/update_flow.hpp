#pragma once
// The update flow behind Help > "Check for Updates…": one flow at a time, two
// confirmations before anything is installed, the endpoint asked again before
// every download and every installation, only a package this flow downloaded
// and verified is installed, and only when the update gate admits it.
//
// The flow runs on its own thread; each dialog is shown on the main thread
// while the flow's thread waits for the answer. While a check or the download
// runs, a progress dialog with Cancel is shown, and choosing the menu item
// again brings it forward.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/update_gate.hpp"
#include "framework/host/message_dialog.hpp"
#include "framework/host/progress_dialog.hpp"
#include "shell/update/updater.hpp"
#include "support/result.hpp"

namespace vaxo {

class App;

inline constexpr std::string_view kPendingDesktopUpdateFile = "pending-desktop-update.json";

// What the flow asks of the updater: a check, a download that answers only
// verified bytes, and an install that replaces the program.
class DesktopUpdater {
 public:
  virtual ~DesktopUpdater() = default;
  virtual Result<std::optional<AvailableUpdate>> check(const UpdateCheckRequest& request) = 0;
  // `progress` is told how far the transfer got; answering false abandons it.
  virtual Result<std::string> download(const AvailableUpdate& update, const std::atomic<bool>* cancel,
                                       const DownloadProgress& progress) = 0;
  virtual Status install(const AvailableUpdate& update, std::string_view package) = 0;
};

// The program's updater: the configured settings (read again for every check)
// and the running executable as the install target.
std::unique_ptr<DesktopUpdater> configured_desktop_updater(std::string current_version);

struct UpdateFlowContext {
  std::optional<std::filesystem::path> data_dir;
  std::string current_version;
  std::shared_ptr<DesktopUpdater> updater;
  MessageDialogPresenter dialog;
  // Shows the progress of each check and of the download, with Cancel (none:
  // no progress is shown). Cancel ends the flow without a further dialog.
  ProgressDialogOpener progress;
  std::function<void()> restart;
  DesktopUpdateGate* gate = nullptr;
  std::chrono::milliseconds check_timeout{30000};
  std::chrono::milliseconds download_timeout{900000};
  // Set when the program exits: pending transfers are abandoned and the flow
  // ends without further dialogs.
  const std::atomic<bool>* cancel = nullptr;
};

enum class UpdateErrorKind { CheckFailed, NoLongerAvailable, DownloadFailed, NotStarted, InstallFailed };

// The menu-event handler: "check-for-updates" starts a flow, every other id is ignored.
void handle_menu_event(App& app, const std::string& item_id);
// Starts run_update_flow on a detached thread with the program's context.
void spawn_update_flow(App app);
// The whole flow; returns when it ended. When a flow already runs, brings its
// progress dialog forward (if one is shown) and returns.
void run_update_flow(UpdateFlowContext context);

// The check with the flow's header and time-outs: "cache-control: no-cache",
// the check time-out for the check, the download time-out for an offered update.
Result<std::optional<AvailableUpdate>> check_for_desktop_update(const UpdateFlowContext& context);

// 1 to 80 bytes, an ASCII digit first, then only ASCII letters, digits, '.', '+', '-'.
bool is_valid_update_version(std::string_view text);

// The dialog of each closing error; `text` is the check's error or the
// install_failed text.
MessageDialog update_error_dialog(UpdateErrorKind kind, std::string_view text = {});

// Writes {"from":…,"target":…} to the pending-update file in `folder`: a
// create-new ".update-{uuid}.tmp", fsync, rename, fsync of the folder. No
// temporary file is left after a failure.
Status write_pending_desktop_update(const std::filesystem::path& folder, std::string_view from,
                                    std::string_view target);

// Whether a flow is running (process-wide).
bool update_flow_running();
// Abandons whatever a running flow is waiting for on the network; called when
// the program exits. The flow then ends without further dialogs.
void cancel_update_flows();
// Tests only: clears the flag a started installation leaves set.
void reset_update_flow_for_test();

}  // namespace vaxo
