#include "config/plugin_settings.hpp"

namespace vaxo {
namespace {

// The updater's public key: the Base64 text of a minisign public-key file
// (comment line, key line). A release build passes its own signing key's file
// this way; the default belongs to a key pair whose secret half was not kept,
// so nothing verifies against it until a real key is configured.
#ifndef VAXO_UPDATER_PUBKEY
#define VAXO_UPDATER_PUBKEY                                                                              \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjhFNDQ5RDcyN0MwRTk2NQpSV1JsNmNBbjEwbmsrRmtJbzJS" \
  "cWl5WXgvbWdNdWR1RGkwS2ZwUnlEQytVT0tYZHVKSlU5ejFjbQo="
#endif

constexpr std::string_view kDeepLinkScheme = "vevozir";

std::vector<std::string> string_list(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const Json& item : *value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

const Json* member(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return find_field(*object, key);
}

}  // namespace

const Json* PluginSettings::find(std::string_view plugin) const {
  auto it = entries_.find(std::string(plugin));
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> PluginSettings::deep_link_desktop_schemes() const {
  return string_list(member(member(find("deep-link"), "desktop"), "schemes"));
}

std::vector<std::string> PluginSettings::deep_link_mobile_schemes() const {
  return string_list(member(find("deep-link"), "mobile"));
}

std::vector<std::string> PluginSettings::updater_endpoints() const {
  return string_list(member(find("updater"), "endpoints"));
}

std::string PluginSettings::updater_pubkey() const {
  const Json* key = member(find("updater"), "pubkey");
  return key != nullptr && key->is_string() ? key->get<std::string>() : std::string();
}

PluginSettings build_plugin_settings() {
  std::map<std::string, Json> entries;

  Json desktop = Json::object();
  desktop["schemes"] = Json::array({std::string(kDeepLinkScheme)});
  Json deep_link = Json::object();
  deep_link["desktop"] = std::move(desktop);
  deep_link["mobile"] = Json::array();
  entries.insert_or_assign("deep-link", std::move(deep_link));

  Json updater = Json::object();
  updater["endpoints"] = Json::array();
  updater["pubkey"] = std::string(VAXO_UPDATER_PUBKEY);
  entries.insert_or_assign("updater", std::move(updater));

  return PluginSettings(std::move(entries));
}

const PluginSettings& plugin_settings() {
  static const PluginSettings* settings = new PluginSettings(build_plugin_settings());
  return *settings;
}

}  // namespace vaxo
