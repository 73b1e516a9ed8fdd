#pragma once
// Internal: the application's state. Main-thread only unless a member says
// otherwise. Includes GTK/WebKit; commands never include this.

#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/host/app.hpp"
#include "framework/ipc/page_bridge.hpp"

namespace vaxo {

class WebWindow;

struct AppHooks {
  MenuBuilder menu;
  MenuEventHandler menu_event;
  InvokeHandler invoke;
  std::vector<std::shared_ptr<Plugin>> plugins;
  PageLoadHandler page_load;
  WebProcessHandler web_process;
  SetupHook setup;
  ScopedAdmissionCheck admission;
  ChannelLimits limits;
  bool ephemeral = false;
  bool exit_when_last_window_closes = true;
  bool exit_when_main_window_closes = false;
  bool page_extension = true;
};

class AppImpl : public std::enable_shared_from_this<AppImpl> {
 public:
  AppImpl(FrameworkConfig config, AppHooks hooks, std::shared_ptr<ManagedStates> states);
  ~AppImpl();

  App handle() { return App(shared_from_this()); }

  Status init();  // main thread, once

  // Immutable after build; any thread.
  const FrameworkConfig config;
  const AppHooks hooks;
  const std::shared_ptr<ManagedStates> states;
  const std::string invoke_key;
  const std::string bridge;

  // Program-side event listeners; any thread.
  std::mutex listeners_mutex;
  std::multimap<std::string, EventListener, std::less<>> listeners;

  // The pages' resources; any thread.
  ResourceTable resources;
  // The open dialogs' picks; any thread.
  PickedFiles picked_files;

  // Main thread: set while a page's menu stands in for the application's
  // menu; it gives a window its menu bar (the menu plugin sets it).
  std::function<void(WebWindow&)> app_menu_bar;

  WebKitWebContext* web_context() const { return context_; }
  // The page extension is installed and offered to the web processes.
  bool page_extension_offered() const { return page_extension_offered_; }
  const Menu& menu() const { return menu_; }

  // Window registry; any thread.
  std::shared_ptr<WebWindow> find_window(std::string_view label) const;
  std::vector<std::shared_ptr<WebWindow>> all_windows() const;

  // Main thread.
  Result<std::shared_ptr<WebWindow>> open_window(WindowOptions options);
  void window_destroyed(WebWindow& window);
  void handle_page_message(WebWindow& window, std::string_view raw);
  void page_load(const PageLoadEvent& event);
  void web_process_terminated(const std::string& label, const std::string& reason);
  void menu_activated(WebWindow* window, const MenuItem& item);
  Status start(RunEventHandler handler);
  void exit_now(int code);  // the ordered exit; ends the process
  void restart_now();       // the ordered exit, then the executable again

  bool ready() const { return started_; }

 private:
  void deliver_run_event(const RunEvent& event);
  bool begin_exit(int code);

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

}  // namespace vaxo
