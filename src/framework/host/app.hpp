#pragma once
// The web-view application: a builder that collects the program's hooks,
// plugins and managed states, and the application it builds, which runs the
// main loop of the host it is built with (host/app_host.hpp). Platform-free
// header and sources: the GTK side is reached only through AppHost.
//
// How the program assembles and runs itself:
//
//   AppBuilder builder(access_table_check);     // who may call what (required)
//   builder.menu(build_app_menu)                 // Result<Menu>(App&): default_app_menu(...)
//          .on_menu_event(handle_menu_event)     // void(App&, const std::string& item_id)
//          .invoke_handler(invoke_handler)       // bool(App&, Invocation&): false -> "Command … not found"
//          .plugin(std::make_shared<OsPlugin>())  // in order; "plugin:os|…" calls go to it
//          .plugin(...)
//          .manage(std::make_shared<PtyManagerState>())
//          .manage(std::make_shared<StreamLifecycle>(gate))
//          .on_page_load(handle_page_load)       // void(App&, const PageLoadEvent&)
//          .manage(...)
//          .setup(setup_desktop_app);            // Status(App&); an error stops the program
//   auto app = builder.build(std::move(config),  // menu built, plugins initialised, core plugins added
//                            gtk_app_host());    // the toolkit that shows it (framework/gtk/gtk_app_host.hpp)
//   if (!app) die("error while building the application: " + app.error());
//   app->run(handle_run_event);                  // never returns
//
// When the loop is first ready the windows marked `create` are opened, the
// set-up hook runs ("Failed to setup app: {}" and exit 1 on error), and Ready
// goes to the plugins, then to the handler. App::exit(code) (also the Quit
// menu item, the last window closing, SIGTERM/SIGINT/SIGHUP) sends
// ExitRequested and then Exit, each first to every plugin and then to the
// handler, and ends the process with that code.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_config.hpp"
#include "framework/ipc/ipc.hpp"
#include "framework/managed_state.hpp"
#include "framework/menu.hpp"
#include "framework/ipc/outbox.hpp"
#include "framework/picked_files.hpp"
#include "framework/resources/resources.hpp"
#include "framework/host/window.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {

class App;
class AppCore;
class AppHost;
class AppHostProvider;

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  int exit_code = 0;  // ExitRequested and Exit
};

struct PageLoadEvent {
  enum class Kind { Started, Finished };
  Kind kind = Kind::Started;
  std::string label;  // the web view's (and its window's) label
  std::string url;
};

using MenuBuilder = std::function<Result<Menu>(App&)>;
using MenuEventHandler = std::function<void(App&, const std::string& item_id)>;
using InvokeHandler = std::function<bool(App&, Invocation&)>;
using PageLoadHandler = std::function<void(App&, const PageLoadEvent&)>;
using SetupHook = std::function<Status(App&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;
// A program-side listener of an application event; `payload` is JSON text.
using EventListener = std::function<void(const std::string& payload)>;
// A window's web content process ended ("crashed", "exceeded memory limit", "terminated").
using WebProcessHandler = std::function<void(App&, const std::string& label, const std::string& reason)>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Called once while the application is built, in registration order.
  virtual Status init(App& /*app*/) { return {}; }
  // A call "plugin:<name>|<command>" that passed admission. Returns whether
  // the plugin knows `command`.
  virtual bool invoke(App& /*app*/, const std::string& /*command*/, Invocation& /*call*/) { return false; }
  // Every run event, before the program's handler sees it.
  virtual void on_run_event(App& /*app*/, const RunEvent& /*event*/) {}
};

// A handle to the application; copies refer to the same one. Usable from any
// thread unless a method says otherwise.
class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  const FrameworkConfig& config() const;
  ManagedStates& states() const;
  template <class T>
  std::shared_ptr<T> try_state() const {
    return states().try_state<T>();
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return states().state<T>();
  }
  // Registers a state after the build (the set-up hook does this). Fatal when
  // the type is already managed.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    if (!states().manage(std::move(value))) duplicate_state(state_type_name<T>());
  }

  std::optional<WindowHandle> window(std::string_view label) const;
  std::vector<WindowHandle> windows() const;
  // Opens a window (posted to the main thread and awaited from other threads).
  Result<WindowHandle> create_window(WindowOptions options) const;

  // Whether any window the application holds has the input focus, asked on
  // the main thread in one turn (false when the loop is gone).
  bool any_window_focused() const;

  // Delivers an event to the page listeners of window `label`.
  void emit_to(std::string_view label, std::string_view event, const Json& payload) const;

  // The program's own listeners of application events (pages have theirs).
  // Listeners run in the emitting thread, in the order they were added.
  void listen(std::string event, EventListener listener) const;
  void emit(std::string_view event, const Json& payload) const;

  // The ordered exit: ExitRequested, then Exit (plugins first, then the
  // handler), then the process ends with `code`. From another thread it is
  // posted to the main thread and this call returns.
  void exit(int code) const;
  // The same ordered exit (code 0), then the program starts again in place:
  // the executable found at start-up is executed with the same arguments (a
  // replaced executable runs its new version). Exit status 1 when that fails.
  void restart() const;

  std::shared_ptr<Plugin> plugin(std::string_view name) const;

  // The pages' resources (images, menus, trays) by id.
  ResourceTable& resources() const;

  // The files the user picked in the program's open dialogs.
  PickedFiles& picked_files() const;

  // Opens the configured windows, runs the set-up hook and sends Ready, without
  // entering the loop (tests iterate the main context themselves).
  Status start(RunEventHandler handler) const;
  // start(), then the GTK main loop. Never returns.
  [[noreturn]] void run(RunEventHandler handler) const;

  // The state behind every handle, and the host that shows it.
  AppCore& core() const { return *core_; }
  const std::shared_ptr<AppCore>& shared_core() const { return core_; }

 private:
  [[noreturn]] static void duplicate_state(std::string_view type_name);
  std::shared_ptr<AppCore> core_;
};

class AppBuilder {
 public:
  // Every call the page makes is judged by `admission` before it reaches a
  // handler or plugin; an empty check fails the build.
  explicit AppBuilder(AdmissionCheck admission);
  // An admission that also hands each admitted call its command scopes.
  explicit AppBuilder(ScopedAdmissionCheck admission);
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;

  AppBuilder& menu(MenuBuilder builder);
  AppBuilder& on_menu_event(MenuEventHandler handler);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& plugin(std::shared_ptr<Plugin> plugin);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    if (!states_->manage(std::move(value))) duplicate_state(state_type_name<T>());
    return *this;
  }
  AppBuilder& on_page_load(PageLoadHandler handler);
  AppBuilder& on_web_process_terminated(WebProcessHandler handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& channel_limits(ChannelLimits limits);
  // Web data (cookies, storage, cache) kept in memory only; tests use this.
  AppBuilder& ephemeral_web_data(bool ephemeral);
  // Closing the last window ends the program (on by default).
  AppBuilder& exit_when_last_window_closes(bool exit);
  // Closing the main window ends the program, whatever other windows are
  // open (off by default); they close with it.
  AppBuilder& exit_when_main_window_closes(bool exit);
  // Deliver to pages through the page extension when it loads (on by
  // default); off: script evaluation only (benchmarks compare the two).
  AppBuilder& page_extension(bool use);

  // Starts the host's toolkit, adds the framework's own plugins, creates the
  // host (with GTK: the web context, its sandbox and app scheme, the menu) and
  // initialises the plugins. On failure, the framework's error text.
  Result<App> build(FrameworkConfig config, const AppHostProvider& host);

 private:
  [[noreturn]] static void duplicate_state(std::string_view type_name);
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::shared_ptr<ManagedStates> states_;
};

// What the program handed the builder.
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

// The application's platform-free state: what the program gave the builder,
// the invoke key and the bridge script made from it, the program's event
// listeners, the pages' resources and the user's picks; and the host that
// shows it (app_host.hpp). Every App handle refers to one AppCore, which owns
// its host; the host refers back to the core and never outlives it. For the
// framework's own files and its host; commands use App.
class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(FrameworkConfig config, AppHooks hooks, std::shared_ptr<ManagedStates> states);
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  App handle() { return App(shared_from_this()); }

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

  // Set once by the build, before any handle is given out.
  AppHost& host() const { return *host_; }

 private:
  friend class AppBuilder;
  std::unique_ptr<AppHost> host_;  // last: destroyed first, while the state it uses is still here
};

}  // namespace vaxo
