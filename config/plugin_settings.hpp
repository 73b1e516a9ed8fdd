#pragma once
// Settings handed to the framework's plugins, by plugin name. Only two plugins
// have an entry: the deep-link plugin (its desktop link scheme) and the updater
// (its endpoints, none compiled in, and the key that verifies update packages).
// Every other plugin runs on its own defaults.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace vaxo {

class PluginSettings {
 public:
  explicit PluginSettings(std::map<std::string, Json> entries) : entries_(std::move(entries)) {}

  // The entry stored under `plugin`; nullptr when the plugin has none.
  const Json* find(std::string_view plugin) const;
  const std::map<std::string, Json>& entries() const { return entries_; }

  // Typed views for the plugins that read them. A missing or malformed member
  // reads as empty.
  std::vector<std::string> deep_link_desktop_schemes() const;
  std::vector<std::string> deep_link_mobile_schemes() const;
  std::vector<std::string> updater_endpoints() const;
  std::string updater_pubkey() const;

 private:
  std::map<std::string, Json> entries_;
};

// The compiled-in settings: "deep-link" first, then "updater".
PluginSettings build_plugin_settings();

// The process-wide settings, built on first use and never destroyed.
const PluginSettings& plugin_settings();

}  // namespace vaxo
