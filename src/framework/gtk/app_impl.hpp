#pragma once
// Internal: the GTK host of an application (host/app_host.hpp): the web
// context, the windows, the main loop and the ordered exit, and the native
// dialogs. Main-thread only unless a member says otherwise. Includes
// GTK/WebKit; commands never include this. The GTK side reaches it from an
// App with impl_of.

#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/host/app.hpp"
#include "framework/host/app_host.hpp"
#include "framework/gtk/window_owner.hpp"
#include "framework/ipc/page_bridge.hpp"

namespace vaxo {

class WebWindow;

class AppImpl final : public AppHost, public WindowOwner {
 public:
  explicit AppImpl(AppCore& core);
  ~AppImpl() override;

  App handle() { return core_.handle(); }
  // Alive exactly as long as the core that owns this host.
  std::weak_ptr<AppImpl> weak_from_this() const;

  // AppHost.
  Status init() override;  // main thread, once
  std::shared_ptr<WindowHost> window_host(std::string_view label) const override;
  std::vector<std::shared_ptr<WindowHost>> window_hosts() const override;
  Result<std::shared_ptr<WindowHost>> open_window_host(WindowOptions options) override;
  Status start(RunEventHandler handler) override;
  void exit_now(int code) override;  // the ordered exit; ends the process
  void restart_now() override;       // the ordered exit, then the executable again
  [[noreturn]] void run(RunEventHandler handler) override;
  FileDialogEntries choose_paths(const FileDialogRequest& request) override;
  bool show_message_dialog(const MessageDialog& dialog) override;
  std::unique_ptr<ProgressDialog> open_progress_dialog(const ProgressDialogSpec& spec,
                                                       std::function<void()> on_cancel) override;

  // The core's state (immutable after build unless said; see AppCore).
  const FrameworkConfig& config;
  const AppHooks& hooks;
  const std::shared_ptr<ManagedStates>& states;
  const std::string& invoke_key;
  const std::string& bridge;
  ResourceTable& resources;    // any thread
  PickedFiles& picked_files;   // any thread

  // Main thread: set while a page's menu stands in for the application's
  // menu; it gives a window its menu bar (the menu plugin sets it).
  std::function<void(WebWindow&)> app_menu_bar;

  WebKitWebContext* web_context() const override { return context_; }
  // The page extension is installed and offered to the web processes.
  bool page_extension_offered() const { return page_extension_offered_; }
  const Menu& menu() const { return menu_; }

  // Window registry; any thread.
  std::shared_ptr<WebWindow> find_window(std::string_view label) const;
  std::vector<std::shared_ptr<WebWindow>> all_windows() const;

  // Main thread.
  Result<std::shared_ptr<WebWindow>> open_window(WindowOptions options);
  void menu_activated(WebWindow* window, const MenuItem& item);

  // WindowOwner.
  const ChannelLimits& window_channel_limits() const override { return hooks.limits; }
  bool window_uses_page_extension(std::optional<bool> window_choice) const override {
    return page_extension_offered_ && window_choice.value_or(hooks.page_extension);
  }
  const std::string& window_bridge_script() const override { return bridge; }
  void give_menu_bar(WebWindow& window) override;
  ResourceTable& window_resources() override { return resources; }
  void window_destroyed(WebWindow& window) override;
  void handle_page_message(WebWindow& window, std::string_view raw) override;
  void page_load(const PageLoadEvent& event) override;
  void web_process_terminated(const std::string& label, const std::string& reason) override;

  bool ready() const { return started_; }

 private:
  void deliver_run_event(const RunEvent& event);
  bool begin_exit(int code);

  AppCore& core_;
  WebKitWebContext* context_ = nullptr;
  bool page_extension_offered_ = false;
  Menu menu_;
  std::string executable_;          // path of the running program, read at build
  std::vector<std::string> argv_;   // its arguments
  RunEventHandler run_handler_;
  bool started_ = false;
  bool exiting_ = false;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
};

// The GTK host of `app` (fatal when it has another host).
AppImpl& impl_of(const App& app);

}  // namespace vaxo
