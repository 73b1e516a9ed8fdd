#pragma once
// Everything the program knows about itself, built once at start-up on a
// thread of its own and handed whole to the application builder. Every value
// is a constant of the program; nothing is read from files, the environment or
// the command line.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/access_table.hpp"
#include "config/csp.hpp"
#include "config/plugin_settings.hpp"
#include "framework/resources/embedded_assets.hpp"
#include "config/main_window.hpp"
#include "config/package_identity.hpp"
#include "framework/app_config.hpp"
#include "support/result.hpp"

namespace vaxo {

// The application part of the configuration.
struct AppSettings {
  std::vector<MainWindowSettings> windows;
  SecuritySettings security;
  bool tray_icon = false;  // no tray icon is configured
  bool macos_private_api = false;
  // On: the framework's API is offered to every page as a global object.
  bool with_global_api = true;
  bool enable_gtk_app_id = false;
};

struct AppConfig {
  std::optional<std::string> schema;
  std::optional<std::string> product_name;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> version;
  std::string identifier;
  AppSettings app;
  // The build, packaging and plugin settings live beside the permission
  // tables (config/plugin_settings*) and join the record there.
};

struct AppContext {
  AppConfig config;
  EmbeddedAssetTable assets;
  std::optional<RgbaImage> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;  // always absent
  PackageIdentity package_info;
  PagePattern pattern = PagePattern::Brownfield;
  // The access authority and the plugins' settings: process-wide values,
  // built on first use (here, on the configuration thread).
  const AccessTable* access = nullptr;
  const PluginSettings* plugins = nullptr;
};

// A compiled-in value that could not be taken as a value; ends the
// configuration thread.
class ConfigurationFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of a Result that must hold one; otherwise a ConfigurationFault
// "called `Result::unwrap()` on an `Err` value: <error>".
template <class T>
T unwrap(Result<T> r) {
  if (!r) throw ConfigurationFault("called `Result::unwrap()` on an `Err` value: " + r.error());
  return std::move(r).value();
}

// Builds the record from the compiled-in asset table. Throws ConfigurationFault
// when a compiled-in text fails to parse (the program's own texts never do).
AppContext generated_app_context(EmbeddedAssetTable assets);

inline constexpr std::size_t kConfigurationThreadStack = 8 * 1024 * 1024;
inline constexpr const char* kConfigurationThreadName = "gen-app-context";

// Runs `build` on a new thread with an 8 MiB stack and waits for it. When the
// thread cannot be created: the error "unable to create thread with 8MiB
// stack: <os error>". When `build` faults (throws): one line on standard
// error and the process ends with status 101. Running out of memory aborts.
Result<AppContext> run_on_configuration_thread(const std::function<AppContext()>& build);

// generated_app_context with the compiled-in table, on the configuration thread.
Result<AppContext> build_app_context_on_thread();

}  // namespace vaxo
