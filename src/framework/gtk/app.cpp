/*
 * Hosts an application on GTK and WebKit: it prepares the web context, keeps the windows by label
 * and takes the process from start to an ordered exit. init builds the context, the menu and the
 * plugins; run then queues start, which opens the configured windows, calls the setup hook and
 * announces Ready. Page messages go from a window to the dispatcher together with the window's
 * identity and URL. Exits by signal, menu, closed window or restart pass through begin_exit, which
 * lets the exit events out once.
 */
#include "framework/gtk/app_impl.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "framework/host/dispatcher.hpp"
#include "framework/gtk/app_scheme.hpp"
#include "framework/gtk/native_file_dialog.hpp"
#include "framework/gtk/native_message_dialog.hpp"
#include "framework/gtk/native_progress_dialog.hpp"
#include "framework/gtk/menu_actions.hpp"
#include "framework/gtk/menu_bar.hpp"
#include "framework/gtk/page_extension_host.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/main_thread.hpp"
#include "framework/plugins/tray.hpp"
#include "framework/gtk/window_icon.hpp"
#include "platform/self_process.hpp"
#include "support/fatal.hpp"
#include "support/logger.hpp"

namespace vaxo {

// ---------------------------------------------------------------- AppImpl

AppImpl::AppImpl(AppCore& core)
    : config(core.config), hooks(core.hooks), states(core.states), invoke_key(core.invoke_key),
      bridge(core.bridge), resources(core.resources), picked_files(core.picked_files), core_(core) {}

std::weak_ptr<AppImpl> AppImpl::weak_from_this() const {
  // Shares the core's ownership: alive exactly as long as the core that owns this host.
  return std::shared_ptr<AppImpl>(core_.shared_from_this(), const_cast<AppImpl*>(this));
}

AppImpl& impl_of(const App& app) {
  auto* impl = dynamic_cast<AppImpl*>(&app.core().host());
  if (!impl) fatal_exit("the application is not hosted by GTK", 1);
  return *impl;
}

void AppImpl::run(RunEventHandler handler) {
  // Held by the queued closure, so that the core, and with it `this`, still exists when start
  // runs.
  auto core = core_.shared_from_this();
  post_to_main_thread([core, this, handler = std::move(handler)]() mutable {
    if (auto started = start(std::move(handler)); !started)
      fatal_exit(fmt::format("Failed to setup app: {}", started.error()), 1);
  });
  // A session ending or a terminal's Ctrl-C goes through the ordered exit too.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib calls the handler from the main loop, not in signal context, so the exit may run
    // plugins and take locks. The exit code is 128 plus the signal: 143 for SIGTERM (15), 130 for
    // SIGINT (2).
    g_unix_signal_add_full(
        G_PRIORITY_HIGH, sig,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<std::pair<AppImpl*, int>*>(data);
          p->first->exit_now(128 + p->second);
          return G_SOURCE_REMOVE;
        },
        new std::pair<AppImpl*, int>(this, sig), [](gpointer p) { delete static_cast<std::pair<AppImpl*, int>*>(p); });
  }
  gtk_main();
  exit_now(0);
  // exit_now does nothing when an exit has already begun, so this call ends the process in that
  // case and keeps run from returning.
  end_process_now(0);
}

std::shared_ptr<WindowHost> AppImpl::window_host(std::string_view label) const { return find_window(label); }

std::vector<std::shared_ptr<WindowHost>> AppImpl::window_hosts() const {
  std::vector<std::shared_ptr<WindowHost>> out;
  for (auto& w : all_windows()) out.push_back(std::move(w));
  return out;
}

Result<std::shared_ptr<WindowHost>> AppImpl::open_window_host(WindowOptions options) {
  auto w = open_window(std::move(options));
  if (!w) return err(w.error());
  return std::shared_ptr<WindowHost>(std::move(*w));
}

FileDialogEntries AppImpl::choose_paths(const FileDialogRequest& request) {
  return choose_native_paths(handle(), request);
}

bool AppImpl::show_message_dialog(const MessageDialog& dialog) {
  return show_native_message_dialog(handle(), dialog);
}

std::unique_ptr<ProgressDialog> AppImpl::open_progress_dialog(const ProgressDialogSpec& spec,
                                                              std::function<void()> on_cancel) {
  return open_native_progress_dialog(handle(), spec, std::move(on_cancel));
}

AppImpl::~AppImpl() {
  if (context_) g_object_unref(context_);
}

Status AppImpl::init() {
  // Read before anything can replace the executable: a restart after an update
  // must run the new file at that path.
  executable_ = own_executable();
  argv_ = own_arguments();
  // A restart hands argv_ to the new process image, which expects a program name as its first
  // entry.
  if (argv_.empty()) argv_.push_back(executable_);
  WebKitWebsiteDataManager* data = nullptr;
  if (hooks.ephemeral) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    // Names the application's directories: without an identifier, website data goes to
    // desktop/webview under the user's data directory and the cache to the same path under the
    // cache directory.
    const std::string id = config.identifier.empty() ? "desktop" : config.identifier;
    gchar* base = g_build_filename(g_get_user_data_dir(), id.c_str(), "webview", nullptr);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), id.c_str(), "webview", nullptr);
    data = webkit_website_data_manager_new("base-data-directory", base, "base-cache-directory", cache, nullptr);
    g_free(base);
    g_free(cache);
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager, so the local one is released.
  g_object_unref(data);
  // Remote pages are untrusted: their web processes run in the sandbox.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  page_extension_offered_ =
      offer_page_extension(context_, config.identifier.empty() ? "desktop" : config.identifier, invoke_key);
  register_app_scheme(context_, config.assets);

  App app = handle();
  // The menu is built before the plugins' init: the menu hook cannot count on a plugin's set-up,
  // while a plugin already finds menu() filled.
  if (hooks.menu) {
    auto built = hooks.menu(app);
    if (!built) return err(built.error());
    menu_ = std::move(*built);
  } else {
    menu_ = default_app_menu(config.product_name);
  }
  install_default_window_icon(config.default_window_icon);

  for (auto& plugin : hooks.plugins) {
    // The first failure ends init, and the plugins after it are not initialized.
    if (auto status = plugin->init(app); !status)
      return err(fmt::format("plugin {} failed to initialize: {}", plugin->name(), status.error()));
  }
  return {};
}

std::shared_ptr<WebWindow> AppImpl::find_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<WebWindow>> AppImpl::all_windows() const {
  std::lock_guard lock(windows_mutex_);
  // A snapshot of owning pointers, so callers walk the windows without the lock. window_destroyed
  // takes the same non-recursive mutex, and closing a window while holding it would deadlock.
  std::vector<std::shared_ptr<WebWindow>> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

Result<std::shared_ptr<WebWindow>> AppImpl::open_window(WindowOptions options) {
  // Copied because `options` is moved into create before the label serves as the key.
  const std::string label = options.config.label;
  // The lock is not held from this check to the insertion below, so unique labels depend on
  // windows being opened on the main thread only. Until the insertion, find_window does not see
  // the new window.
  if (find_window(label)) return err(fmt::format("a window labelled {} already exists", label));
  auto window = WebWindow::create(*this, std::move(options));
  if (!window) return err(window.error());
  std::lock_guard lock(windows_mutex_);
  windows_[label] = *window;
  return *window;
}

void AppImpl::give_menu_bar(WebWindow& window) {
  if (app_menu_bar) {
    app_menu_bar(window);
  } else if (!menu_.items.empty()) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    window.set_menu_bar(build_menu_bar(*this, accel, window.weak_from_this(), menu_), accel);
    g_object_unref(accel);
  }
}

void AppImpl::window_destroyed(WebWindow& window) {
  // Worked out under the lock but used after its release: exit_now runs plugins and handlers, and
  // one that looks up a window would block on this mutex.
  bool last;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(window.label());
    // Compared by address as well as by label, so a window that was never registered cannot remove
    // another one holding the same label.
    if (it != windows_.end() && it->second.get() == &window) windows_.erase(it);
    last = windows_.empty();
  }
  // Windows that go away before start has begun do not end the process.
  if (!started_) return;
  // Either way through the ordered exit, as every other exit goes.
  if ((last && hooks.exit_when_last_window_closes) || (window.is_main() && hooks.exit_when_main_window_closes))
    exit_now(0);
}

void AppImpl::handle_page_message(WebWindow& window, std::string_view raw) {
  std::function<void()> extension_missing;
  // Left empty when the extension was not offered, since its absence from a page is then expected.
  if (page_extension_offered_) extension_missing = note_page_extension_missing;
  const DispatchRules rules{invoke_key, hooks.admission, hooks.invoke, std::move(extension_missing)};
  // The committed URL is read as the message arrives, so the dispatcher gets the page's address of
  // that moment; calling_window lets a command ask for the current one later.
  const PageSource source{window.label(), window.outbox(), window.committed_url(),
                          WindowHandle(window.label(), window.weak_from_this()).calling_window()};
  App app = handle();
  dispatch_page_message(app, rules, source, raw);
}

void AppImpl::page_load(const PageLoadEvent& event) {
  if (!hooks.page_load) return;
  App app = handle();
  try {
    hooks.page_load(app, event);
  } catch (...) {
    log::error(kLogTarget, "The page-load handler failed for window {}", event.label);
  }
}

void AppImpl::web_process_terminated(const std::string& label, const std::string& reason) {
  if (!hooks.web_process) return;
  App app = handle();
  try {
    hooks.web_process(app, label, reason);
  } catch (...) {
  }
}

void AppImpl::menu_activated(WebWindow* window, const MenuItem& item) {
  if (item.action == MenuAction::None) {
    if (hooks.menu_event) {
      App app = handle();
      hooks.menu_event(app, item.id);
    }
  } else if (item.action == MenuAction::Quit) {
    exit_now(0);
  } else {
    run_menu_action(item.action, window, config);
  }
}

Status AppImpl::start(RunEventHandler handler) {
  if (started_) return err("the application has already started");
  // Set before the windows open, so a failed start cannot be repeated, and a window closed during
  // set-up already counts for the exit rules. The handler is stored this early so that an exit
  // during set-up reaches it too.
  started_ = true;
  run_handler_ = std::move(handler);
  for (const WindowConfig& window : config.windows) {
    if (!window.create) continue;
    WindowOptions options;
    options.config = window;
    if (auto opened = open_window(std::move(options)); !opened) return err(opened.error());
  }
  // Runs after the configured windows are open, so the hook can find them by label, and before
  // Ready, which is not sent if the hook fails.
  if (hooks.setup) {
    App app = handle();
    if (auto status = hooks.setup(app); !status) return status;
  }
  deliver_run_event({RunEventKind::Ready, 0});
  return {};
}

void AppImpl::deliver_run_event(const RunEvent& event) {
  App app = handle();
  for (auto& plugin : hooks.plugins) {
    // Caught for each plugin separately, so one that throws does not keep the event from the
    // others or from the run handler, which comes last.
    try {
      plugin->on_run_event(app, event);
    } catch (...) {
      log::error(kLogTarget, "Plugin {} failed on a run event", plugin->name());
    }
  }
  if (run_handler_) {
    try {
      run_handler_(app, event);
    } catch (...) {
      log::error(kLogTarget, "The run-event handler failed");
    }
  }
}

bool AppImpl::begin_exit(int code) {
  if (exiting_) return false;
  // Set before the events go out: a handler that asks for an exit in response gets false from
  // begin_exit instead of starting a second round. The first exit's code therefore stands.
  exiting_ = true;
  deliver_run_event({RunEventKind::ExitRequested, code});
  deliver_run_event({RunEventKind::Exit, code});
  // Flushes all open output streams now, because replacing the process image would discard
  // whatever is still buffered.
  std::fflush(nullptr);
  return true;
}

void AppImpl::exit_now(int code) {
  if (begin_exit(code)) end_process_now(code);
}

void AppImpl::restart_now() {
  if (!begin_exit(0)) return;
  // Control continues past this line only when the restart failed, so the code is an error number
  // for the message below. An unknown executable path is reported as ENOENT without trying.
  const int code = executable_.empty() ? ENOENT : replace_process_image(executable_, argv_).code;
  fatal_exit(fmt::format("could not restart {}: {}", executable_, std::strerror(code)), 1);
}

}  // namespace vaxo
