/*
 * Answers the "app" commands. Most resolve at once with a value from the configuration;
 * bundle_type is worked out from where the executable lies, and the two listener commands are
 * passed on to change_page_listener().
 */
#include "framework/plugins/app_plugin.hpp"

#include <filesystem>
#include <system_error>

#include "framework/plugins/event_plugin.hpp"
#include "platform/self_process.hpp"

#ifndef VAXO_INSTALL_BINDIR
#define VAXO_INSTALL_BINDIR ""
#endif

namespace vaxo {

namespace {

class AppPlugin final : public Plugin {
 public:
  std::string name() const override { return "app"; }

  bool invoke(App& app, const std::string& command, Invocation& call) override {
    const FrameworkConfig& config = app.config();
    if (command == "version") {
      call.responder.resolve(config.version);
    } else if (command == "name") {
      call.responder.resolve(config.product_name);
    } else if (command == "identifier") {
      call.responder.resolve(config.identifier);
    } else if (command == "toolkit_version") {
      call.responder.resolve(config.framework_version);
    } else if (command == "bundle_type") {
      // Resolves to null when the program does not run from the install folder.
      auto kind = bundle_type_of(own_executable(), VAXO_INSTALL_BINDIR);
      call.responder.resolve(kind ? Json(*kind) : Json(nullptr));
    } else if (command == "supports_multiple_windows") {
      call.responder.resolve(true);
    } else if (command == "register_listener" || command == "remove_listener") {
      // Nothing is resolved here for the listener pair; the last argument is true to add and false
      // to remove.
      change_page_listener(call, command, command == "register_listener");
    } else {
      // False tells the caller that the command is not one of this plugin's.
      return false;
    }
    return true;
  }
};

}  // namespace

std::optional<std::string> bundle_type_of(std::string_view executable, std::string_view install_bindir) {
  if (executable.empty() || install_bindir.empty()) return std::nullopt;
  std::error_code ec;
  // weakly_canonical also accepts paths whose last parts do not exist, so a missing install folder
  // compares as different and is not an error.
  auto folder = std::filesystem::weakly_canonical(std::filesystem::path(executable).parent_path(), ec);
  if (ec) return std::nullopt;
  auto bindir = std::filesystem::weakly_canonical(std::filesystem::path(install_bindir), ec);
  if (ec) return std::nullopt;
  // The executable must lie directly in the folder: with "/usr/local/bin", "/usr/local/bin/x"
  // matches and "/usr/local/bin/sub/x" does not.
  if (folder != bindir) return std::nullopt;
  return "prefix";
}

std::shared_ptr<Plugin> app_plugin() { return std::make_shared<AppPlugin>(); }

}  // namespace vaxo
