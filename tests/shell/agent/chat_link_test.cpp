// Where a link in the chat window goes: one table over schemes, hosts and the
// host list, with URLs as the parser normalises them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/agent/chat_window.hpp"
#include "bridge/origins.hpp"

namespace vaxo {
namespace {

// "stay", "outside", "deny", or "main <href>" for a page shown in the main window.
std::string describe(const ChatLinkAction& action) {
  if (std::holds_alternative<chat_link::Stay>(action)) return "stay";
  if (std::holds_alternative<chat_link::OpenOutside>(action)) return "outside";
  if (std::holds_alternative<chat_link::Deny>(action)) return "deny";
  return "main " + std::get<chat_link::ShowInMain>(action).url.href();
}

struct LinkCase {
  const char* url;
  std::vector<std::string> hosts;
  const char* expected;
};

TEST(ClassifyChatLink, Table) {
  const std::vector<std::string> defaults = {"app.vaxo.security", "localhost"};
  const LinkCase cases[] = {
      // https: a listed host shows in the main window whatever the port, path and query.
      {"https://localhost/settings", defaults, "main https://localhost/settings"},
      {"https://app.vaxo.security:8443/a/b?q=1#f", defaults, "main https://app.vaxo.security:8443/a/b?q=1#f"},
      {"HTTPS://LocalHost/x", defaults, "main https://localhost/x"},
      {"https://0x7f.1/", {"127.0.0.1"}, "main https://127.0.0.1/"},
      {"https://example.com/", defaults, "stay"},
      {"https://sub.localhost/", defaults, "stay"},
      {"https://localhost:8443/", {"localhost:8443"}, "stay"},  // entries are hosts, compared byte for byte
      {"https://b\xC3\xBC" "cher.example/", {"b\xC3\xBC" "cher.example"}, "stay"},
      {"https://localhost/", {}, "stay"},
      {"https://localhost/", {""}, "stay"},
      // http never leaves the chat, not even for a listed host.
      {"http://localhost/", defaults, "stay"},
      {"HTTP://example.com/", defaults, "stay"},
      {"about:blank", defaults, "stay"},
      {"blob:https://localhost/0b4c", defaults, "stay"},
      {"data:text/html,<b>x</b>", defaults, "stay"},
      {"DATA:text/plain,x", defaults, "stay"},
      {"mailto:someone@example.com", defaults, "outside"},
      {"MailTo:someone@example.com", defaults, "outside"},
      {"tel:+15550100", defaults, "outside"},
      {"TEL:+15550100", defaults, "outside"},
      {"tg://resolve?domain=vaxo", defaults, "outside"},
      {"Tg://resolve?domain=vaxo", defaults, "outside"},
      {"file:///etc/passwd", defaults, "deny"},
      {"file://localhost/etc/passwd", defaults, "deny"},
      {"ws://localhost/socket", defaults, "deny"},
      {"wss://localhost/socket", defaults, "deny"},
      {"javascript:alert(1)", defaults, "deny"},
      {"JAVASCRIPT:alert(1)", defaults, "deny"},
      {"ftp://localhost/", defaults, "deny"},
      {"vevozir://desktop-callback", defaults, "deny"},
      {"mailtox:someone@example.com", defaults, "deny"},
      {"app://localhost/index.html", defaults, "deny"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(describe(classify_chat_link(*url, c.hosts)), c.expected) << c.url;
  }
}

// VAXO_ALLOWED_HOSTS="" is a list of one empty entry: no https link matches it.
TEST(ClassifyChatLink, EmptyAllowListVariableKeepsEveryHttpsLinkInTheChat) {
  std::optional<std::string> saved;
  if (const char* old = getenv("VAXO_ALLOWED_HOSTS")) saved = old;
  setenv("VAXO_ALLOWED_HOSTS", "", 1);
  const std::vector<std::string> hosts = allowed_hosts();
  if (saved) setenv("VAXO_ALLOWED_HOSTS", saved->c_str(), 1);
  else unsetenv("VAXO_ALLOWED_HOSTS");
  ASSERT_EQ(hosts, std::vector<std::string>{""});
  for (const char* link : {"https://localhost/", "https://app.vaxo.security/", "https://example.com/"}) {
    EXPECT_EQ(describe(classify_chat_link(*Url::parse(link), hosts)), "stay") << link;
  }
}

}  // namespace
}  // namespace vaxo
