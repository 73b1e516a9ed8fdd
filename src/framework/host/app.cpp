/*
 * Joins the builder, the shared core and the handles that a program uses to drive its application.
 * The builder gathers hooks and states; building moves the hooks into a new core, creates the host
 * for it and initialises that host. Each handle is a shared pointer to the core and forwards
 * window, loop and exit requests to the host. Work that has to run on the main thread is either
 * posted there or posted and awaited, with the core captured so that it lives until the work is
 * done.
 */
#include "framework/host/app.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "framework/host/app_host.hpp"
#include "framework/ipc/page_bridge.hpp"
#include "framework/main_thread.hpp"
#include "support/logger.hpp"

namespace vaxo {

// ---------------------------------------------------------------- AppCore

AppCore::AppCore(FrameworkConfig config_in, AppHooks hooks_in, std::shared_ptr<ManagedStates> states_in)
    : config(std::move(config_in)), hooks(std::move(hooks_in)), states(std::move(states_in)),
      invoke_key(new_invoke_key()), bridge(bridge_script(invoke_key)) {}

// Defined here, where app_host.hpp is included, because destroying the host needs its complete
// type.
AppCore::~AppCore() = default;

// ---------------------------------------------------------------- App

const FrameworkConfig& App::config() const { return core_->config; }
ManagedStates& App::states() const { return *core_->states; }

void App::duplicate_state(std::string_view type_name) {
  std::fputs(fmt::format("state for {} is already managed\n", type_name).c_str(), stderr);
  // Aborts without unwinding or running destructors; the message is written first because nothing
  // after this line runs.
  std::abort();
}

std::optional<WindowHandle> App::window(std::string_view label) const {
  auto w = core_->host().window_host(label);
  if (!w) return std::nullopt;
  return WindowHandle(w->label(), w);
}

std::vector<WindowHandle> App::windows() const {
  std::vector<WindowHandle> out;
  for (auto& w : core_->host().window_hosts()) out.emplace_back(w->label(), w);
  return out;
}

Result<WindowHandle> App::create_window(WindowOptions options) const {
  auto core = core_;
  // There are two layers of failure: the outer result is empty when the main loop cannot run the
  // task, the inner one carries the host's own error.
  auto result = run_on_main_thread_and_wait([core, options = std::move(options)]() mutable -> Result<WindowHandle> {
    auto w = core->host().open_window_host(std::move(options));
    if (!w) return err(w.error());
    return WindowHandle((*w)->label(), *w);
  });
  if (!result) return err("the main loop is not running");
  return std::move(*result);
}

bool App::any_window_focused() const {
  auto core = core_;
  auto focused = run_on_main_thread_and_wait([core] {
    for (auto& w : core->host().window_hosts())
      if (w->alive() && w->focused()) return true;
    return false;
  });
  // No answer from the main thread counts as no focus.
  return focused.value_or(false);
}

void App::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
  auto w = core_->host().window_host(label);
  // An unknown label, or a window without an outbox, drops the event silently, and the payload is
  // not serialised.
  if (w && w->outbox()) w->outbox()->post_event(event, dump_json(payload));
}

void App::listen(std::string event, EventListener listener) const {
  std::lock_guard lock(core_->listeners_mutex);
  // A multimap keeps equal keys in insertion order, which gives listeners of one event their
  // calling order.
  core_->listeners.emplace(std::move(event), std::move(listener));
}

void App::emit(std::string_view event, const Json& payload) const {
  std::vector<EventListener> targets;
  {
    std::lock_guard lock(core_->listeners_mutex);
    auto [first, last] = core_->listeners.equal_range(event);
    // Listeners are copied out and called after the lock is released, so a listener may itself
    // call listen or emit without deadlocking. One added during an emit first hears the next one.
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
  if (is_main_thread()) {
    core_->host().restart_now();
    return;
  }
  // The captured core keeps the host alive until the main thread gets to the request, even if the
  // caller's handle is gone by then.
  post_to_main_thread([core = core_] { core->host().restart_now(); });
}

void App::exit(int code) const {
  if (is_main_thread()) {
    core_->host().exit_now(code);
    return;
  }
  post_to_main_thread([core = core_, code] { core->host().exit_now(code); });
}

std::shared_ptr<Plugin> App::plugin(std::string_view name) const {
  // The first match wins. Build appends the framework's plugins after the program's, so a program
  // plugin with the same name is the one found.
  for (auto& p : core_->hooks.plugins)
    if (p->name() == name) return p;
  return nullptr;
}

ResourceTable& App::resources() const { return core_->resources; }
PickedFiles& App::picked_files() const { return core_->picked_files; }

Status App::start(RunEventHandler handler) const { return core_->host().start(std::move(handler)); }

void App::run(RunEventHandler handler) const {
  core_->host().run(std::move(handler));
  std::abort();  // the host's run never returns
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
  // An empty check is left empty so that build can refuse it. Wrapped in the lambda below it would
  // look present, and the first call would throw.
  if (!admission) return;
  parts_->hooks.admission = [admission = std::move(admission)](std::string_view label, std::string_view key,
                                                               std::string_view url)
      -> Result<std::vector<std::uint64_t>> {
    if (Status admitted = admission(label, key, url); !admitted) return err(admitted.error());
    // A plain check knows no scopes, so an admitted call gets an empty list.
    return std::vector<std::uint64_t>();
  };
}
// Parts is complete only in this source file, so the destructor and the move constructor are
// defined here.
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

// Run this once per builder: the hooks are moved out, so a second call would not find the
// program's plugins and handlers. Each failing step returns its error before a handle is given
// out.
Result<App> AppBuilder::build(FrameworkConfig config, const AppHostProvider& provider) {
  if (!parts_->hooks.admission) return err("the application has no admission check");
  if (auto prepared = provider.prepare(config); !prepared) return err(prepared.error());
  // Gives the framework's plugins a plain yes-or-no check by dropping the scopes. The function is
  // copied, since the core still needs the scoped one.
  AdmissionCheck admission = [scoped = parts_->hooks.admission](std::string_view label, std::string_view key,
                                                               std::string_view url) -> Status {
    if (auto admitted = scoped(label, key, url); !admitted) return err(admitted.error());
    return {};
  };
  // This has to come before the core is made, because the core's hooks are const from then on.
  for (auto& core : provider.core_plugins(admission)) parts_->hooks.plugins.push_back(std::move(core));
  auto core = std::make_shared<AppCore>(std::move(config), std::move(parts_->hooks), states_);
  // Stored before init runs, so code called during init can already reach the host through the
  // core.
  core->host_ = provider.create(*core);
  if (!core->host_) return err("the application's host could not be created");
  if (auto status = core->host_->init(); !status) return err(status.error());
  return App(core);
}

}  // namespace vaxo
