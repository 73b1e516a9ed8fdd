#include "shell/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bridge/streams/stream_lifecycle.hpp"
#include "bridge/terminals/pty_manager.hpp"
#include "bridge/update_gate.hpp"
#include "config/access_table.hpp"
#include "config/app_context.hpp"
#include "config/framework_config.hpp"
#include "framework/gtk/gtk_app_host.hpp"
#include "framework/host/app.hpp"
#include "platform/folders.hpp"
#include "platform/self_process.hpp"
#include "platform/signals.hpp"
#include "shell/update/app_menu.hpp"
#include "shell/sign_in/desktop_states.hpp"
#include "shell/agent/dispatch.hpp"
#include "shell/lifecycle/exit_sequence.hpp"
#include "shell/page_generation.hpp"
#include "shell/plugins.hpp"
#include "shell/setup.hpp"
#include "shell/update/update_flow.hpp"
#include "shell/update/update_restart.hpp"
#include "support/fatal.hpp"
#include "support/logger.hpp"

namespace vaxo {

namespace {

Result<std::vector<std::uint64_t>> access_table_admission(std::string_view window_label, std::string_view command_key,
                                                          std::string_view committed_url) {
  Admission admission = admit_ipc_call(window_label, command_key, committed_url);
  if (admission.refusal) return err(*admission.refusal);
  return admission.scope_refs();
}

void handle_run_event(App& app, const RunEvent& event) {
  // Only the exit runs the sequence; an exit request is never prevented.
  if (event.kind == RunEventKind::Exit) {
    cancel_update_flows();  // a pending update check or download is abandoned
    run_exit_sequence(app.states());
  }
}

// What the launcher gave this launch to take the focus with: the Wayland
// activation token, else the X11 startup id.
std::string launch_startup_id() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

// A later launch hands its arguments to the running instance and ends here,
// before any window or web view exists. None: this launch runs on its own.
std::shared_ptr<SingleInstance> claim_single_instance() {
  SecondLaunch launch{own_arguments(), own_working_folder(), launch_startup_id()};
  auto claim = SingleInstanceClaim::claim(desktop_single_instance_settings(kBundleIdentifier), launch);
  switch (claim.outcome) {
    case SingleInstanceClaim::Outcome::Owner:
      return std::move(claim.owner);
    case SingleInstanceClaim::Outcome::HandedOver:
      std::fflush(nullptr);
      std::_Exit(0);
    case SingleInstanceClaim::Outcome::Refused:
      fatal_exit("the running instance did not take this launch: " + claim.reason, 1);
    case SingleInstanceClaim::Outcome::Alone:
      break;
  }
  log::warn(kLogTarget, "Single instance unavailable ({}); this launch runs on its own", claim.reason);
  return nullptr;
}

// The main window's first page has loaded: a program restarted by an update
// has proved itself (the previous executable kept for a roll-back goes), and
// the set-up work that waited for the first load goes ahead.
void on_first_main_page(const PageLoadEvent& load) {
  static std::once_flag first;
  if (load.kind != PageLoadEvent::Kind::Finished || load.label != kMainWindowLabel) return;
  std::call_once(first, [] {
    note_first_page_loaded();
    if (auto executable = running_executable()) confirm_installed_executable(*executable);
  });
}

// Until the application is built, a launch that fails (no display to open,
// say) takes down the single instance it set up: it leaves no lock, socket or
// folder behind. A built application keeps it.
class WithdrawUnlessBuilt {
 public:
  explicit WithdrawUnlessBuilt(std::shared_ptr<SingleInstance> instance) : instance_(std::move(instance)) {}
  ~WithdrawUnlessBuilt() {
    if (instance_) instance_->withdraw();
  }
  WithdrawUnlessBuilt(const WithdrawUnlessBuilt&) = delete;
  WithdrawUnlessBuilt& operator=(const WithdrawUnlessBuilt&) = delete;
  void built() { instance_.reset(); }

 private:
  std::shared_ptr<SingleInstance> instance_;
};

Result<App> build_desktop_app() {
  auto instance = claim_single_instance();
  WithdrawUnlessBuilt withdraw(instance);
  AppBuilder builder(access_table_admission);
  builder.menu([](App& app) -> Result<Menu> { return with_check_for_updates(default_app_menu(app.config().product_name)); })
      .on_menu_event(handle_menu_event)
      .invoke_handler(invoke_handler)
      // The chat window alone would leave the program without its main window,
      // and a later launch could bring none back.
      .exit_when_main_window_closes(true);
  for (auto& plugin : desktop_plugins(std::move(instance))) builder.plugin(std::move(plugin));
  builder.manage(std::make_shared<PtyManager>())
      .manage(std::make_shared<StreamLifecycle>(desktop_update_gate()))
      .on_page_load([](App& app, const PageLoadEvent& load) {
        on_page_load(app.try_state<StreamLifecycle>().get(), load.label, load.kind == PageLoadEvent::Kind::Started);
        on_first_main_page(load);
      })
      .on_web_process_terminated([](App& app, const std::string& label, const std::string&) {
        on_web_process_ended(app.try_state<StreamLifecycle>().get(), label);
      })
      .manage(std::make_shared<PendingDesktopAuthState>())
      .manage(std::make_shared<SelectedLocalFiles>())
      .setup(setup_desktop_app);

  auto context = build_app_context_on_thread();
  if (!context) return err(context.error());
  auto app = builder.build(make_framework_config(*context), gtk_app_host());
  if (!app) return err("error while building the application: " + app.error());
  withdraw.built();
  return app;
}

}  // namespace

void run() {
  ignore_sigpipe();
  auto app = build_desktop_app();
  if (!app) fatal_exit(app.error(), 1);
  app->run(handle_run_event);
}

}  // namespace vaxo
