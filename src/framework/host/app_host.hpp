#pragma once
// What the application core needs from the toolkit that shows it: windows,
// the main loop and the ordered exit, and the native dialogs. The core (App,
// its commands and plugins) reaches the desktop only through this interface;
// the GTK side (framework/gtk/) implements it and hands it over when the
// application is built (AppBuilder::build with an AppHostProvider), so the
// core library needs nothing that only the GTK library defines.

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "framework/app_config.hpp"
#include "framework/host/file_dialog.hpp"
#include "framework/host/message_dialog.hpp"
#include "framework/host/progress_dialog.hpp"
#include "framework/host/window.hpp"
#include "framework/ipc/ipc.hpp"
#include "support/result.hpp"

namespace vaxo {

class App;
class AppCore;
class Plugin;
struct RunEvent;

class AppHost {
 public:
  virtual ~AppHost() = default;

  // Main thread, once, right after the host is created: the web context,
  // the menu, the default icon, then every plugin's init.
  virtual Status init() = 0;

  // The window registry; any thread.
  virtual std::shared_ptr<WindowHost> window_host(std::string_view label) const = 0;
  virtual std::vector<std::shared_ptr<WindowHost>> window_hosts() const = 0;

  // Main thread.
  virtual Result<std::shared_ptr<WindowHost>> open_window_host(WindowOptions options) = 0;
  // Opens the configured windows, runs the set-up hook and sends Ready.
  virtual Status start(std::function<void(App&, const RunEvent&)> handler) = 0;
  virtual void exit_now(int code) = 0;  // the ordered exit; ends the process
  virtual void restart_now() = 0;       // the ordered exit, then the executable again

  // Any thread: start() on the main thread, then the main loop. Never returns.
  [[noreturn]] virtual void run(std::function<void(App&, const RunEvent&)> handler) = 0;

  // The native dialogs, as the free functions of file_dialog.hpp,
  // message_dialog.hpp and progress_dialog.hpp describe them (those handle
  // the test scripts and the granting of picks, then come here).
  virtual FileDialogEntries choose_paths(const FileDialogRequest& request) = 0;
  virtual bool show_message_dialog(const MessageDialog& dialog) = 0;
  virtual std::unique_ptr<ProgressDialog> open_progress_dialog(const ProgressDialogSpec& spec,
                                                               std::function<void()> on_cancel) = 0;
};

// The toolkit side of AppBuilder::build, in the order the build calls it.
// An option the toolkit reads from the program's command line when it starts:
// "--NAME" alone, or with a value as "--NAME=VALUE" or "--NAME VALUE".
struct ToolkitOption {
  std::string_view name;   // without the leading "--"
  std::string_view value;  // what its value names ("DISPLAY"); empty: it takes none
};

class AppHostProvider {
 public:
  virtual ~AppHostProvider() = default;
  // Before anything else: the toolkit starts, reading its own options from
  // the process's arguments. An error stops the build.
  virtual Status prepare(const FrameworkConfig& config) const = 0;
  // The options `prepare` takes from the command line, so that the program's
  // own reading of it leaves them alone.
  virtual std::span<const ToolkitOption> command_line_options() const { return {}; }
  // The plugins the framework brings itself; the builder adds them after the
  // program's own, so a program plugin of the same name takes precedence.
  virtual std::vector<std::shared_ptr<Plugin>> core_plugins(const AdmissionCheck& admission) const = 0;
  // The host of `app`, which owns it and outlives nothing it refers to.
  virtual std::unique_ptr<AppHost> create(AppCore& app) const = 0;
};

}  // namespace vaxo
