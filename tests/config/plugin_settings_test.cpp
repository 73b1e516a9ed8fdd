#include "config/plugin_settings.hpp"

#include <gtest/gtest.h>

#include "support/base64.hpp"

namespace vaxo {
namespace {

TEST(PluginSettings, OnlyDeepLinkAndUpdaterHaveEntries) {
  const PluginSettings& s = plugin_settings();
  std::vector<std::string> names;
  for (const auto& [name, value] : s.entries()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"deep-link", "updater"}));
  for (const char* other : {"os", "process", "shell", "opener", "dialog", "single-instance", "notification", ""}) {
    EXPECT_EQ(s.find(other), nullptr) << other;
  }
  // Serialised, members come in byte order.
  EXPECT_EQ(s.find("deep-link")->dump(), R"({"desktop":{"schemes":["vevozir"]},"mobile":[]})");
  const std::string updater = s.find("updater")->dump();
  EXPECT_TRUE(updater.starts_with(R"({"endpoints":[],"pubkey":")")) << updater;
  EXPECT_EQ(s.find("updater")->size(), 2u);
}

TEST(PluginSettings, TypedViews) {
  const PluginSettings& s = plugin_settings();
  EXPECT_EQ(s.deep_link_desktop_schemes(), std::vector<std::string>{"vevozir"});
  EXPECT_TRUE(s.deep_link_mobile_schemes().empty());
  EXPECT_TRUE(s.updater_endpoints().empty());

  // A missing or malformed entry reads as empty rather than failing.
  PluginSettings odd({{"deep-link", Json{{"desktop", "vevozir"}}}, {"updater", Json::array()}});
  EXPECT_TRUE(odd.deep_link_desktop_schemes().empty());
  EXPECT_TRUE(odd.updater_endpoints().empty());
  EXPECT_EQ(odd.updater_pubkey(), "");
}

TEST(PluginSettings, PublicKeyIsAMinisignKeyFile) {
  const std::string key = plugin_settings().updater_pubkey();
  ASSERT_EQ(key.size(), 152u);
  auto file = base64_decode(key);
  ASSERT_TRUE(file.ok()) << file.error();
  // Two lines: a comment naming the key, then the key itself.
  const std::size_t nl = file->find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(file->starts_with("untrusted comment: ")) << *file;
  std::string key_line = file->substr(nl + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  key_line.pop_back();
  auto raw = base64_decode(key_line);
  ASSERT_TRUE(raw.ok()) << raw.error();
  // "Ed" signature algorithm, 8-byte key id, 32-byte Ed25519 public key.
  ASSERT_EQ(raw->size(), 42u);
  EXPECT_EQ(raw->substr(0, 2), "Ed");
}

}  // namespace
}  // namespace vaxo
