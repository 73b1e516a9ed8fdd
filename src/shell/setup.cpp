#include "shell/setup.hpp"

#include "platform/folders.hpp"
#include "shell/deep_link_plugin.hpp"
#include "shell/keep_awake.hpp"
#include "shell/lifecycle_diagnostics.hpp"
#include "shell/notifications.hpp"
#include "support/logger.hpp"

namespace vaxo {

Status setup_desktop_app(App& app) {
  // Launch identity and receipt: the previous receipt is retired first.
  app.manage(create_lifecycle_diagnostics(app_data_folder()));
  // Keep-awake: the preference, the worker and its channel.
  app.manage(start_keep_awake(app_data_folder()));
  // Agent-input notifications: the plugin on the session bus and its listener.
  register_agent_notifications(app);
  // Deep links: the schemes go to the desktop; the listener is installed even
  // when that fails.
  setup_deep_links(app, std::dynamic_pointer_cast<DeepLinkPlugin>(app.plugin("deep-link")).get());
  log::info(kLogTarget, "Orvane Dazorari Desktop initialized");
  return {};
}

}  // namespace vaxo
