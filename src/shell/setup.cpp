#include "shell/setup.hpp"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/folders.hpp"
#include "platform/process_jobs/job_host.hpp"
#include "shell/sign_in/deep_link_plugin.hpp"
#include "shell/lifecycle/keep_awake.hpp"
#include "shell/lifecycle/lifecycle_diagnostics.hpp"
#include "shell/agent/notifications.hpp"
#include "support/logger.hpp"

namespace vaxo {

namespace {

// Whether the main window's first page has loaded. Never destroyed: a
// detached worker may still wait on it at exit.
struct FirstPageSignal {
  std::mutex mutex;
  std::condition_variable loaded_changed;
  bool loaded = false;
};

FirstPageSignal& first_page_signal() {
  static auto* signal = new FirstPageSignal();
  return *signal;
}

void wait_for_first_page_or_bound() {
  FirstPageSignal& signal = first_page_signal();
  std::unique_lock lock(signal.mutex);
  signal.loaded_changed.wait_for(lock, kDeferredSetupBound, [&] { return signal.loaded; });
}

}  // namespace

void note_first_page_loaded() {
  FirstPageSignal& signal = first_page_signal();
  {
    std::lock_guard lock(signal.mutex);
    signal.loaded = true;
  }
  signal.loaded_changed.notify_all();
}

Status setup_desktop_app(App& app) {
  // Launch identity and receipt: the previous receipt is retired first.
  app.manage(create_lifecycle_diagnostics(app_data_folder()));
  // Keep-awake: the preference, the worker and its channel.
  app.manage(start_keep_awake(app_data_folder()));
  // Agent-input notifications: the plugin on the session bus and its listener.
  register_agent_notifications(app);
  // Deep links: the listener first, so that no link is missed; the schemes go
  // to the desktop on a worker thread, since the desktop's helper can take a
  // while and the main thread is needed by the first page load meanwhile. The
  // helper (xdg-mime, a shell script running a score of processes) waits for
  // the first page, which it would delay on a busy or single-processor
  // machine. Either outcome of the registration is logged.
  listen_for_deep_links(app);
  auto deep_links = std::dynamic_pointer_cast<const DeepLinkPlugin>(app.plugin("deep-link"));
  const std::string product = app.config().product_name;
  try {
    std::thread([product, deep_links] {
      wait_for_first_page_or_bound();
      register_deep_link_schemes(product, deep_links.get());
    }).detach();
  } catch (const std::system_error&) {
    register_deep_link_schemes(product, deep_links.get());
  }
  // Process jobs: the cgroup (or the fallback) is settled off the main thread;
  // a command started meanwhile waits for it.
  JobHostOptions jobs;
#ifdef VAXO_DEVELOPMENT
  if (const char* mode = std::getenv("VAXO_DEV_PROCESS_JOBS"); mode && std::strcmp(mode, "fallback") == 0) {
    jobs.force_fallback = true;
  }
#endif
  try {
    std::thread([jobs] { start_process_jobs(jobs); }).detach();
  } catch (const std::system_error&) {
    start_process_jobs(jobs);
  }
  log::info(kLogTarget, "Orvane Dazorari Desktop initialized");
  return {};
}

}  // namespace vaxo
