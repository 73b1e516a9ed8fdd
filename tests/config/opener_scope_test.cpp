/*
 * Checks which URLs the opener and the shell's open command let through. Scope rules are decoded
 * into an OpenerScope, kept in a cache on the access table, and then matched against the URL. Each
 * case compares the whole refusal text, so the wording of the messages is pinned along with the
 * decision. Tests that look at decoding or caching build their own tables, while the shell test
 * takes its scope from an admitted IPC call.
 */
#include "framework/access/opener_scope.hpp"

#include <gtest/gtest.h>

#include "config/access_table.hpp"

namespace vaxo {
namespace {

// Folds success and failure into one string, so a single comparison checks both the decision and
// the exact message. The marker equals none of the refusal texts expected here.
std::string refusal_of(const Status& s) { return s.ok() ? std::string("<opened>") : s.error(); }

TEST(OpenerScope, OpenUrlAgainstTheGlobalScope) {
  const AccessTable table = build_access_table();
  struct Case {
    std::string url;
    // No value means no application was named. An empty string still counts as naming one, so the
    // last case is refused with a message ending in `with `.
    std::optional<std::string> with;
    std::string answer;
  } cases[] = {
      {"mailto:someone@example.test", std::nullopt, "<opened>"},
      {"mailto:", std::nullopt, "<opened>"},
      {"tel:+15551234", std::nullopt, "<opened>"},
      {"http://example.test", std::nullopt, "<opened>"},
      {"https://example.test/a?b=c#d", std::nullopt, "<opened>"},
      {"https://", std::nullopt, "<opened>"},
      {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
      {"FILE:///etc/passwd", std::nullopt, "Not allowed to open url FILE:///etc/passwd"},
      {"HTTPS://example.test", std::nullopt, "Not allowed to open url HTTPS://example.test"},
      {"Mailto:a@b", std::nullopt, "Not allowed to open url Mailto:a@b"},
      {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
      {"ftp://example.test/", std::nullopt, "Not allowed to open url ftp://example.test/"},
      {"http:example.test", std::nullopt, "Not allowed to open url http:example.test"},
      {"smb://host/share", std::nullopt, "Not allowed to open url smb://host/share"},
      {" https://example.test", std::nullopt, "Not allowed to open url  https://example.test"},
      {"https://example.test/\n--x", std::nullopt, "Not allowed to open url https://example.test/\n--x"},
      {"", std::nullopt, "Not allowed to open url "},
      {"/usr/bin/xterm", std::nullopt, "Not allowed to open url /usr/bin/xterm"},
      // Naming an application is refused, whatever the URL.
      {"https://example.test", "firefox", "Not allowed to open url https://example.test with firefox"},
      {"mailto:a@b", "", "Not allowed to open url mailto:a@b with "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The view borrows from the case, which outlives the call. It is set only when the case has a
    // value, which keeps "none" and "empty" apart.
    std::optional<std::string_view> with;
    if (c.with) with = *c.with;
    EXPECT_EQ(refusal_of(check_open_url(table, c.url, with)), c.answer);
  }
}

TEST(OpenerScope, DeniedValuesAreTestedFirst) {
  ScopeRules rules{std::vector<Json>{Json{{"url", "https://*"}}}, std::vector<Json>{Json{{"url", "https://evil.*"}}}};
  auto scope = decode_opener_scope(rules);
  ASSERT_TRUE(scope.ok()) << scope.error();
  EXPECT_TRUE(check_open_url(*scope, "https://good.test/", std::nullopt).ok());
  EXPECT_EQ(refusal_of(check_open_url(*scope, "https://evil.test/", std::nullopt)),
            "Not allowed to open url https://evil.test/");
  // No allowed values: nothing opens.
  auto empty = decode_opener_scope(ScopeRules{});
  // Decoding absent lists succeeds; the refusal comes from the later check.
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(check_open_url(*empty, "https://good.test/", std::nullopt).ok());
}

TEST(OpenerScope, GlobalScopeIsDecodedOnceAndFailuresAreNotCached) {
  // A fresh table starts with an empty cache. On a table already used for opening, the count below
  // could stay at 0.
  const AccessTable table = build_access_table();
  int decodes = 0;
  // Forwards to the real decoder, so the counter rises only when the cache has no answer.
  auto counting = [&decodes](const ScopeRules& r) {
    ++decodes;
    return decode_opener_scope(r);
  };
  auto first = cached_global_scope<OpenerScope>(table, "opener", counting);
  auto second = cached_global_scope<OpenerScope>(table, "opener", counting);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(decodes, 1);
  // Equal pointers show that both calls share one decoded object and not two equal copies.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->allow.size(), 4u);
  // A plugin without a global scope decodes from two empty lists.
  auto none = cached_global_scope<OpenerScope>(table, "dialog", decode_opener_scope);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)->allow.empty());

  AccessTable broken;
  // The key is `uri` where the decoder requires `url`, which makes every decode of this table
  // fail.
  broken.scopes_by_plugin["opener"] = ScopeRules{std::vector<Json>{Json{{"uri", "https://*"}}}, std::vector<Json>{}};
  decodes = 0;
  for (int i = 0; i < 2; ++i) {
    auto r = cached_global_scope<OpenerScope>(broken, "opener", counting);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "error deserializing scope: missing field `url`");
  }
  EXPECT_EQ(decodes, 2);
  // A scope that can't be decoded refuses the URL with the decoder's own error, not with the usual
  // "Not allowed" text.
  EXPECT_EQ(refusal_of(check_open_url(broken, "https://x", std::nullopt)),
            "error deserializing scope: missing field `url`");

  // A bare string and a `url` that is not a string are both refused, even with no denied list
  // present.
  for (const Json& bad : {Json("https://*"), Json{{"url", 5}}}) {
    EXPECT_FALSE(decode_opener_scope(ScopeRules{std::vector<Json>{bad}, std::nullopt}).ok()) << bad.dump();
  }
}

TEST(ShellOpenScope, OnlyWebLinksThroughTheAdmittedCommandScope) {
  const AccessTable& table = access_table();
  const Admission a = admit_ipc_call("main", "plugin:shell|open", "app://localhost/index.html");
  // The cases below draw their scope from this admission, so nothing after it means much if the
  // call was not admitted.
  ASSERT_TRUE(a.admitted());
  struct Case {
    std::string target;
    std::optional<std::string> with;
    std::string answer;
  } cases[] = {
      {"https://example.test/x", std::nullopt, "<opened>"},
      {"http://example.test", std::nullopt, "<opened>"},
      {"mailto:a@b", std::nullopt, "Not allowed to open url mailto:a@b"},
      {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
      {"/bin/sh", std::nullopt, "Not allowed to open url /bin/sh"},
      {"HTTPS://example.test", std::nullopt, "Not allowed to open url HTTPS://example.test"},
      {"https:example.test", std::nullopt, "Not allowed to open url https:example.test"},
      {"httpsx://example.test", std::nullopt, "Not allowed to open url httpsx://example.test"},
      {"https://example.test", "xterm", "Not allowed to open url https://example.test with xterm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<std::string_view> with;
    if (c.with) with = *c.with;
    EXPECT_EQ(refusal_of(check_shell_open(table, a.scope_refs(), c.target, with)), c.answer);
  }
  // Without the command scope nothing opens.
  EXPECT_FALSE(check_shell_open(table, {}, "https://example.test", std::nullopt).ok());
  // The scope is decoded into the command-scope cache on first use.
  ASSERT_TRUE(table.scope_cache.at(1)->decoded.has_value());
}

}  // namespace
}  // namespace vaxo
