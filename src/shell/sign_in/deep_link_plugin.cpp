/*
 * Picks the program's own links out of the launch arguments, answers the page's request for them,
 * and makes this executable the desktop's handler of each configured scheme. The constructor
 * settles the schemes and links, and later calls only read them, so a worker can register schemes
 * while invoke runs elsewhere. Links delivered by the event bypass that stored list: the listener
 * passes their payload straight to on_deep_link_urls.
 */
#include "shell/sign_in/deep_link_plugin.hpp"

#include <algorithm>

#include "config/plugin_settings.hpp"
#include "platform/self_process.hpp"
#include "shell/sign_in/deep_link_registration.hpp"
#include "shell/sign_in/desktop_auth.hpp"
#include "support/logger.hpp"
#include "support/url.hpp"

namespace vaxo {

DeepLinkPlugin::DeepLinkPlugin(std::vector<std::string> schemes, const std::vector<std::string>& launch_args)
    : schemes_(std::move(schemes)) {
  std::vector<std::string> links;
  // Starts at 1 because index 0 is the program path; arguments that do not parse as URLs or carry
  // a foreign scheme are skipped.
  for (std::size_t i = 1; i < launch_args.size(); ++i) {
    auto url = Url::parse(launch_args[i]);
    if (url && std::find(schemes_.begin(), schemes_.end(), url->scheme()) != schemes_.end())
      links.push_back(url->href());
  }
  // Left unset instead of holding an empty list, so invoke answers null, not [], when the launch
  // brought no link.
  if (!links.empty()) current_ = std::move(links);
}

bool DeepLinkPlugin::invoke(App&, const std::string& command, Invocation& call) {
  if (command != "get_current") return false;
  if (current_) call.responder.resolve(Json(*current_));
  else call.responder.resolve(nullptr);
  return true;
}

Status DeepLinkPlugin::register_scheme(const std::string& product, std::string_view scheme) const {
  auto applications = user_applications_folder();
  if (!applications) return err("the user's data folder is unknown (neither XDG_DATA_HOME nor HOME is set)");
  return register_scheme_handler(own_scheme_registration(*applications, DesktopEntry{product, own_executable(), schemes_, {}}),
                                 scheme);
}

std::shared_ptr<DeepLinkPlugin> desktop_deep_link_plugin() {
  return std::make_shared<DeepLinkPlugin>(plugin_settings().deep_link_desktop_schemes(), own_arguments());
}

void register_deep_link_schemes(const std::string& product, const DeepLinkPlugin* plugin) {
  // Starts as success, so a plugin with no schemes logs success, while a null plugin goes straight
  // to the warning.
  Status registered = plugin ? Status() : err("the deep-link plugin is not registered");
  if (plugin) {
    for (const auto& scheme : plugin->schemes()) {
      registered = plugin->register_scheme(product, scheme);
      if (!registered) break;
    }
  }
  if (registered) log::info(kLogTarget, "Deep links registered successfully");
  else log::warn(kLogTarget, "Failed to register deep links: {}", registered.error());
}

void listen_for_deep_links(const App& app) {
  app.listen(std::string(kDeepLinkEvent), [app](const std::string& payload) {
    auto host = app_auth_host(app);
    on_deep_link_urls(*host, payload);
  });
}

void setup_deep_links(const App& app, const DeepLinkPlugin* plugin) {
  register_deep_link_schemes(app.config().product_name, plugin);
  listen_for_deep_links(app);
}

}  // namespace vaxo
