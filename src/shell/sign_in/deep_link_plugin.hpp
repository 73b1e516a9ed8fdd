#pragma once
// The framework plugin "deep-link": knows the program's link schemes (from its
// settings), keeps the links given on this launch's own command line for
// `plugin:deep-link|get_current`, and registers the schemes with the desktop.
// Links that arrive later reach the program through the application event
// "deep-link://new-url" and through the single instance.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/host/app.hpp"

namespace vaxo {

class DeepLinkPlugin final : public Plugin {
 public:
  // `launch_args`: this launch's arguments, the program path first.
  DeepLinkPlugin(std::vector<std::string> schemes, const std::vector<std::string>& launch_args);

  std::string name() const override { return "deep-link"; }
  bool invoke(App& app, const std::string& command, Invocation& call) override;

  const std::vector<std::string>& schemes() const { return schemes_; }
  // The launch's links of our schemes, in order; none when there were none.
  const std::optional<std::vector<std::string>>& current() const { return current_; }

  // Makes this executable, named `product` in the desktop entry, the desktop's
  // handler of `scheme`. Touches nothing of the app: any thread may call it.
  Status register_scheme(const std::string& product, std::string_view scheme) const;

 private:
  std::vector<std::string> schemes_;
  std::optional<std::vector<std::string>> current_;
};

// The plugin with the configured desktop schemes and this process's arguments.
std::shared_ptr<DeepLinkPlugin> desktop_deep_link_plugin();

// Set-up: registers every scheme of `plugin` (none: the plugin is missing)
// with the desktop, one after the other; the first failure stops and is logged
// as a warning. Then the listener of "deep-link://new-url" is installed either way.
void setup_deep_links(const App& app, const DeepLinkPlugin* plugin);
// Its two halves, for a caller that keeps the registration off the main
// thread: the registration takes the product's name, not the app, so a worker
// never holds (and never is last to release) the app.
void register_deep_link_schemes(const std::string& product, const DeepLinkPlugin* plugin);
void listen_for_deep_links(const App& app);

}  // namespace vaxo
