#include "framework/host/app.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "framework/host/dispatcher.hpp"
#include "framework/gtk/app_impl.hpp"
#include "framework/gtk/app_scheme.hpp"
#include "framework/gtk/core_plugins.hpp"
#include "framework/gtk/menu_actions.hpp"
#include "framework/gtk/page_extension_host.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/main_thread.hpp"
#include "framework/plugins/tray.hpp"
#include "framework/host/window_icon.hpp"
#include "platform/self_process.hpp"
#include "support/fatal.hpp"
#include "support/logger.hpp"

namespace vaxo {

// ---------------------------------------------------------------- App

const FrameworkConfig& App::config() const { return impl_->config; }
ManagedStates& App::states() const { return *impl_->states; }

void App::duplicate_state(std::string_view type_name) {
  std::fputs(fmt::format("state for {} is already managed\n", type_name).c_str(), stderr);
  std::abort();
}

std::optional<WindowHandle> App::window(std::string_view label) const {
  auto w = impl_->find_window(label);
  if (!w) return std::nullopt;
  return WindowHandle(w->label(), w);
}

std::vector<WindowHandle> App::windows() const {
  std::vector<WindowHandle> out;
  for (auto& w : impl_->all_windows()) out.emplace_back(w->label(), w);
  return out;
}

Result<WindowHandle> App::create_window(WindowOptions options) const {
  auto impl = impl_;
  auto result = run_on_main_thread_and_wait([impl, options = std::move(options)]() mutable -> Result<WindowHandle> {
    auto w = impl->open_window(std::move(options));
    if (!w) return err(w.error());
    return WindowHandle((*w)->label(), *w);
  });
  if (!result) return err("the main loop is not running");
  return std::move(*result);
}

bool App::any_window_focused() const {
  auto impl = impl_;
  auto focused = run_on_main_thread_and_wait([impl] {
    for (auto& w : impl->all_windows())
      if (w->alive() && w->native_window() && gtk_window_is_active(w->native_window())) return true;
    return false;
  });
  return focused.value_or(false);
}

void App::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
  auto w = impl_->find_window(label);
  if (w && w->outbox()) w->outbox()->post_event(event, dump_json(payload));
}

void App::listen(std::string event, EventListener listener) const {
  std::lock_guard lock(impl_->listeners_mutex);
  impl_->listeners.emplace(std::move(event), std::move(listener));
}

void App::emit(std::string_view event, const Json& payload) const {
  std::vector<EventListener> targets;
  {
    std::lock_guard lock(impl_->listeners_mutex);
    auto [first, last] = impl_->listeners.equal_range(event);
    for (auto it = first; it != last; ++it) targets.push_back(it->second);
  }
  const std::string text = dump_json(payload);
  for (auto& listener : targets) {
    try {
      listener(text);
    } catch (...) {
      log::error(kLogTarget, "A listener of {} failed", event);
    }
  }
}

void App::restart() const {
  auto impl = impl_;
  if (is_main_thread()) {
    impl->restart_now();
    return;
  }
  post_to_main_thread([impl] { impl->restart_now(); });
}

void App::exit(int code) const {
  if (is_main_thread()) {
    impl_->exit_now(code);
    return;
  }
  auto impl = impl_;
  post_to_main_thread([impl, code] { impl->exit_now(code); });
}

std::shared_ptr<Plugin> App::plugin(std::string_view name) const {
  for (auto& p : impl_->hooks.plugins)
    if (p->name() == name) return p;
  return nullptr;
}

ResourceTable& App::resources() const { return impl_->resources; }
PickedFiles& App::picked_files() const { return impl_->picked_files; }

Status App::start(RunEventHandler handler) const { return impl_->start(std::move(handler)); }

void App::run(RunEventHandler handler) const {
  auto impl = impl_;
  post_to_main_thread([impl, handler = std::move(handler)]() mutable {
    if (auto started = impl->start(std::move(handler)); !started)
      fatal_exit(fmt::format("Failed to setup app: {}", started.error()), 1);
  });
  // A session ending or a terminal's Ctrl-C goes through the ordered exit too.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add_full(
        G_PRIORITY_HIGH, sig,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<std::pair<AppImpl*, int>*>(data);
          p->first->exit_now(128 + p->second);
          return G_SOURCE_REMOVE;
        },
        new std::pair<AppImpl*, int>(impl.get(), sig), [](gpointer p) { delete static_cast<std::pair<AppImpl*, int>*>(p); });
  }
  gtk_main();
  impl->exit_now(0);
  _exit(0);
}

// ---------------------------------------------------------------- AppBuilder

struct AppBuilder::Parts {
  AppHooks hooks;
};

AppBuilder::AppBuilder(ScopedAdmissionCheck admission)
    : parts_(std::make_unique<Parts>()), states_(std::make_shared<ManagedStates>()) {
  parts_->hooks.admission = std::move(admission);
}

AppBuilder::AppBuilder(AdmissionCheck admission) : AppBuilder(ScopedAdmissionCheck()) {
  if (!admission) return;
  parts_->hooks.admission = [admission = std::move(admission)](std::string_view label, std::string_view key,
                                                               std::string_view url)
      -> Result<std::vector<std::uint64_t>> {
    if (Status admitted = admission(label, key, url); !admitted) return err(admitted.error());
    return std::vector<std::uint64_t>();
  };
}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

void AppBuilder::duplicate_state(std::string_view type_name) {
  std::fputs(fmt::format("state for {} is already managed\n", type_name).c_str(), stderr);
  std::abort();
}

AppBuilder& AppBuilder::menu(MenuBuilder builder) {
  parts_->hooks.menu = std::move(builder);
  return *this;
}
AppBuilder& AppBuilder::on_menu_event(MenuEventHandler handler) {
  parts_->hooks.menu_event = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  parts_->hooks.invoke = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::plugin(std::shared_ptr<Plugin> plugin) {
  parts_->hooks.plugins.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::on_page_load(PageLoadHandler handler) {
  parts_->hooks.page_load = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::on_web_process_terminated(WebProcessHandler handler) {
  parts_->hooks.web_process = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  parts_->hooks.setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::channel_limits(ChannelLimits limits) {
  parts_->hooks.limits = limits;
  return *this;
}
AppBuilder& AppBuilder::ephemeral_web_data(bool ephemeral) {
  parts_->hooks.ephemeral = ephemeral;
  return *this;
}
AppBuilder& AppBuilder::exit_when_last_window_closes(bool exit) {
  parts_->hooks.exit_when_last_window_closes = exit;
  return *this;
}
AppBuilder& AppBuilder::exit_when_main_window_closes(bool exit) {
  parts_->hooks.exit_when_main_window_closes = exit;
  return *this;
}
AppBuilder& AppBuilder::page_extension(bool use) {
  parts_->hooks.page_extension = use;
  return *this;
}

namespace {

// The program's one name, set before GTK starts: GLib's program name is the
// desktop app id (GTK derives the windows' class and Wayland app id from it)
// and the application name is the product name, the title GTK gives a window
// that has none. Without them both are the executable's file name.
void name_the_program(const FrameworkConfig& config) {
  if (const std::string& id = config.app_id(); !id.empty()) g_set_prgname(id.c_str());
  // GLib warns when the application name is set twice (one process may build
  // its application more than once in tests); the first name stays.
  static const bool named = [&] {
    if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
    return true;
  }();
  (void)named;
}

// GTK capitalises the program name for the X11 class; the desktop entry's
// StartupWMClass is the app id itself, so the class is set to it exactly.
void class_the_windows(const FrameworkConfig& config) {
  if (const std::string& id = config.app_id(); !id.empty()) gdk_set_program_class(id.c_str());
}

}  // namespace

Result<App> AppBuilder::build(FrameworkConfig config) {
  if (!parts_->hooks.admission) return err("the application has no admission check");
  name_the_program(config);
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open a display: GTK could not be initialised");
  class_the_windows(config);
  mark_main_thread();
  AdmissionCheck admission = [scoped = parts_->hooks.admission](std::string_view label, std::string_view key,
                                                               std::string_view url) -> Status {
    if (auto admitted = scoped(label, key, url); !admitted) return err(admitted.error());
    return {};
  };
  for (auto& core : core_plugins(admission)) parts_->hooks.plugins.push_back(std::move(core));
  auto impl = std::make_shared<AppImpl>(std::move(config), std::move(parts_->hooks), states_);
  if (auto status = impl->init(); !status) return err(status.error());
  return App(impl);
}

// ---------------------------------------------------------------- AppImpl

AppImpl::AppImpl(FrameworkConfig config_in, AppHooks hooks_in, std::shared_ptr<ManagedStates> states_in)
    : config(std::move(config_in)), hooks(std::move(hooks_in)), states(std::move(states_in)),
      invoke_key(new_invoke_key()), bridge(bridge_script(invoke_key)) {}

AppImpl::~AppImpl() {
  if (context_) g_object_unref(context_);
}

Status AppImpl::init() {
  // Read before anything can replace the executable: a restart after an update
  // must run the new file at that path.
  executable_ = own_executable();
  argv_ = own_arguments();
  if (argv_.empty()) argv_.push_back(executable_);
  WebKitWebsiteDataManager* data = nullptr;
  if (hooks.ephemeral) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::string id = config.identifier.empty() ? "desktop" : config.identifier;
    gchar* base = g_build_filename(g_get_user_data_dir(), id.c_str(), "webview", nullptr);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), id.c_str(), "webview", nullptr);
    data = webkit_website_data_manager_new("base-data-directory", base, "base-cache-directory", cache, nullptr);
    g_free(base);
    g_free(cache);
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Remote pages are untrusted: their web processes run in the sandbox.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  page_extension_offered_ =
      offer_page_extension(context_, config.identifier.empty() ? "desktop" : config.identifier, invoke_key);
  register_app_scheme(context_, config.assets);

  App app = handle();
  if (hooks.menu) {
    auto built = hooks.menu(app);
    if (!built) return err(built.error());
    menu_ = std::move(*built);
  } else {
    menu_ = default_app_menu(config.product_name);
  }
  install_default_window_icon(config.default_window_icon);

  for (auto& plugin : hooks.plugins) {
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
  std::vector<std::shared_ptr<WebWindow>> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

Result<std::shared_ptr<WebWindow>> AppImpl::open_window(WindowOptions options) {
  const std::string label = options.config.label;
  if (find_window(label)) return err(fmt::format("a window labelled {} already exists", label));
  auto window = WebWindow::create(*this, std::move(options));
  if (!window) return err(window.error());
  std::lock_guard lock(windows_mutex_);
  windows_[label] = *window;
  return *window;
}

void AppImpl::window_destroyed(WebWindow& window) {
  bool last;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(window.label());
    if (it != windows_.end() && it->second.get() == &window) windows_.erase(it);
    last = windows_.empty();
  }
  if (!started_) return;
  // Either way through the ordered exit, as every other exit goes.
  if ((last && hooks.exit_when_last_window_closes) || (window.is_main() && hooks.exit_when_main_window_closes))
    exit_now(0);
}

void AppImpl::handle_page_message(WebWindow& window, std::string_view raw) {
  std::function<void()> extension_missing;
  if (page_extension_offered_) extension_missing = note_page_extension_missing;
  const DispatchRules rules{invoke_key, hooks.admission, hooks.invoke, std::move(extension_missing)};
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
  started_ = true;
  run_handler_ = std::move(handler);
  for (const WindowConfig& window : config.windows) {
    if (!window.create) continue;
    WindowOptions options;
    options.config = window;
    if (auto opened = open_window(std::move(options)); !opened) return err(opened.error());
  }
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
  exiting_ = true;
  deliver_run_event({RunEventKind::ExitRequested, code});
  deliver_run_event({RunEventKind::Exit, code});
  std::fflush(nullptr);
  return true;
}

void AppImpl::exit_now(int code) {
  if (begin_exit(code)) _exit(code);
}

void AppImpl::restart_now() {
  if (!begin_exit(0)) return;
  std::vector<char*> argv;
  for (auto& a : argv_) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (!executable_.empty()) ::execv(executable_.c_str(), argv.data());
  fatal_exit(fmt::format("could not restart {}: {}", executable_, std::strerror(errno)), 1);
}

}  // namespace vaxo
