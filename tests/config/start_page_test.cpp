// The start page as the framework receives it: body, type and the policy of
// one load, and the embedded table it comes from.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "config/csp.hpp"
#include "config/embedded_data.hpp"
#include "config/service.hpp"
#include "fixtures/temp_dir.hpp"
#include "framework/resources/embedded_assets.hpp"
#include "framework/resources/page_server.hpp"
#include "page_text.hpp"

namespace vaxo {
namespace {

// Gives each test its own table, policy text and resolver over the compiled-in page. Members are
// initialised in the order they are declared, so `resolve` must stay below the two it is built
// from.
class StartPage : public ::testing::Test {
 protected:
  EmbeddedAssetTable table = compiled_in_assets();
  std::string policy = content_security_policy();
  AssetResolver resolve = make_asset_resolver(table, policy);
};

// A browser runs an inline script under such a policy only if the digest of its exact text is
// listed. The digest is therefore computed from the body as served, which would expose any change
// made to the script after the table's digest was taken.
TEST_F(StartPage, ScriptDigestInPolicyMatchesTheServedScript) {
  auto page = resolve("/index.html");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->csp);
  const std::string script = test::inline_script(page->body);
  // An empty string has a digest as well, so a page without a script must fail here and not go on
  // to the comparison.
  ASSERT_FALSE(script.empty());
  const std::string digest = csp_hash_source(script);
  auto scripts = test::directive_sources(*page->csp, "script-src");
  EXPECT_NE(std::find(scripts.begin(), scripts.end(), digest), scripts.end()) << *page->csp;
  // The table's digest is that same value, and it is the only page digest.
  ASSERT_EQ(table.policy_digests("/index.html").size(), 1u);
  EXPECT_EQ(table.policy_digests("/index.html")[0], (PolicyDigest{PolicyDigest::Kind::Script, digest}));
  // A path without digests yields an empty list, not an error.
  EXPECT_TRUE(table.policy_digests("/other.html").empty());
}

// A nonce that repeats could be reused by injected markup, so each load needs a new one. The page
// and its policy must also carry the same value, or the browser would block the style element.
TEST_F(StartPage, EveryLoadGetsItsOwnNonceInPageAndPolicy) {
  auto first = resolve("/index.html");
  auto second = resolve("/index.html");
  ASSERT_TRUE(first && second);
  for (const auto* load : {&*first, &*second}) {
    const std::string nonce = test::style_nonce(load->body);
    ASSERT_FALSE(nonce.empty());
    EXPECT_EQ(load->body.find(kStyleNoncePlaceholder), std::string::npos);
    auto styles = test::directive_sources(*load->csp, "style-src");
    // Exactly one match is required: none would block the style, and two would mean the nonce was
    // inserted twice.
    EXPECT_EQ(std::count(styles.begin(), styles.end(), "'nonce-" + nonce + "'"), 1) << *load->csp;
    EXPECT_EQ(load->mime_type, "text/html");
  }
  EXPECT_NE(test::style_nonce(first->body), test::style_nonce(second->body));
  // Only the nonce differs between loads; the script (and so its digest) does not.
  EXPECT_EQ(test::inline_script(first->body), test::inline_script(second->body));
}

TEST_F(StartPage, CarriesTheServiceOriginAndItsTexts) {
  auto page = resolve("/index.html");
  ASSERT_TRUE(page);
  const std::string& body = page->body;
  const std::string script = test::inline_script(body);
  // The origin must sit inside the quotes of the script's constant, since the script is part of
  // the digest and can't be completed at serving time.
  EXPECT_NE(script.find("const APP_URL = \"" + std::string(service_origin()) + "\";"), std::string::npos);
  EXPECT_EQ(body.find("@VAXO_SERVICE_ORIGIN@"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this means "begins
  // with" and rules out leading blanks or a byte order mark.
  EXPECT_EQ(body.rfind("<!DOCTYPE html>", 0), 0u);
  for (const char* text : {
           "<html lang=\"en\">", "<meta charset=\"UTF-8\">",
           "content=\"width=device-width, initial-scale=1.0\"", "<title>Orvane Dazorari</title>",
           "<p id=\"status-text\">Loading Orvane Dazorari...</p>", ">Connection Failed</p>",
           ">Unable to connect to Orvane Dazorari servers.</p>", "id=\"retry-btn\">Retry</button>",
           "\"Connecting to Orvane Dazorari...\"", "\"Unable to connect. Please check your internet connection.\"",
           "method: \"HEAD\", mode: \"no-cors\"", "5000", "3000"}) {
    EXPECT_NE(body.find(text), std::string::npos) << text;
  }
  // The policy admits scripts by digest, which leaves inline handler attributes
  // blocked: the page may not rely on any.
  EXPECT_EQ(body.find(" onclick="), std::string::npos);
  EXPECT_EQ(body.find(" onload="), std::string::npos);
  // One inline script, one style element.
  EXPECT_EQ(body.find("<script>", body.find("<script>") + 1), std::string::npos);
  // The second search starts one character after the first match, so it finds only a further
  // element. The nonce reader looks at the first style element alone, and a second one would go
  // unchecked.
  EXPECT_EQ(body.find("<style", body.find("<style") + 1), std::string::npos);
}

// Paths are compared as they stand: no case folding, no removal of dots, doubled slashes or query
// strings, and no percent-decoding. A caller that wants any of these has to do it before asking.
TEST_F(StartPage, OnlyExactPathsAreFound) {
  const char* absent[] = {
      "",           "/",           "index.html",     "/index.html/",  "/index.html/..", "/./index.html",
      "//index.html", "/INDEX.HTML", "/Index.html",  "/index.htm",    "/index.html ",   "/index.html?x=1",
      "/index%2ehtml",
  };
  for (const char* path : absent) EXPECT_FALSE(resolve(path)) << '"' << path << '"';
  // The path has 11 characters, so a length of 12 takes in the zero byte. Code that treated it as
  // a C string would stop before that byte and wrongly find the page.
  EXPECT_FALSE(resolve(std::string_view("/index.html\0", 12)));
  // Shows that the resolver does answer, so the refusals above are not due to an empty table.
  EXPECT_TRUE(resolve("/index.html"));
}

// The table lists compressed bytes, while `get` returns them decompressed but otherwise unchanged.
// The nonce is put in later, when the page is served.
TEST_F(StartPage, TableListsTheCompressedPageWhichDecodesToWhatGetAnswers) {
  auto entries = table.list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "/index.html");
  auto decoded = brotli_decode(entries[0].second);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*table.get("/index.html"), *decoded);
  EXPECT_LT(entries[0].second.size(), decoded->size());
  // The page keeps its placeholder until served.
  EXPECT_NE(decoded->find(kStyleNoncePlaceholder), std::string::npos);
}

// Binary mode keeps the compressed bytes as they are. A file that can't be opened reads as an
// empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Compresses with the same tool the build uses.
std::string brotli_cli(const TempDir& dir, const std::string& data, const char* quality) {
  const auto plain = dir.path() / "plain";
  const auto packed = dir.path() / "plain.br";
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the tool reads it.
  std::ofstream(plain, std::ios::binary) << data;
  const std::string cmd = std::string("brotli --force --quality=") + quality + " --output='" + packed.string() +
                          "' '" + plain.string() + "'";
  int rc = std::system(cmd.c_str());
  // A fatal assertion can't be used in a function that returns a value, so after a failure the
  // helper still goes on and returns whatever was written.
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
  return read_file(packed);
}

// Borrows the string's bytes without copying, so the string must outlive the span.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The inputs cover an empty text, a single byte, noise that hardly compresses, and 17 lines
// repeated over and over, which compress very well. The fixed seed gives the same noise on every
// run.
TEST(Brotli, RoundTripsWhatTheBuildToolWrites) {
  TempDir dir;
  std::mt19937 rng(7);
  std::string random(300000, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  std::string repetitive;
  for (int i = 0; i < 20000; ++i) repetitive += "line " + std::to_string(i % 17) + "\n";
  for (const std::string& data : {std::string(), std::string("x"), random, repetitive}) {
    const std::string packed = brotli_cli(dir, data, "11");
    auto decoded = brotli_decode(bytes_of(packed));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, data);
  }
}

TEST(Brotli, RefusesDamagedStreams) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "chunk " + std::to_string(i) + ";";
  const std::string packed = brotli_cli(dir, data, "9");
  const std::string truncated = packed.substr(0, packed.size() / 2);
  // Bytes after the end of a complete stream must cause a refusal, not be ignored.
  const std::string trailing = packed + "extra";
  std::string flipped = packed;
  // XOR with a nonzero value is certain to change the byte.
  flipped[flipped.size() / 3] ^= 0x5a;
  EXPECT_FALSE(brotli_decode(bytes_of(truncated)));
  EXPECT_FALSE(brotli_decode(bytes_of(trailing)));
  auto r = brotli_decode(bytes_of(flipped));
  if (r) {
    EXPECT_NE(*r, data);  // a flip may still decode, never to the original
  }
  // Even an empty text compresses to at least one byte, so no input at all is not a valid stream.
  EXPECT_FALSE(brotli_decode({}));
}

TEST(Brotli, AnUndecodableAssetIsNotFound) {
  static const unsigned char kJunk[] = {0xff, 0xff, 0xff, 0xff};
  static const generated::EmbeddedAsset kAssets[] = {{"/broken.html", kJunk}};
  EmbeddedAssetTable table(kAssets, {});
  EXPECT_FALSE(table.get("/broken.html"));
  // A failed decode must look like a missing path to the caller, not like a page with an empty
  // body.
  EXPECT_FALSE(serve_embedded_asset(table, "default-src 'self';", "/broken.html"));
}

TEST(PageServing, WithoutAPolicyThePageGetsNoHeaderButStillItsNonce) {
  auto page = serve_embedded_asset(compiled_in_assets(), "", "/index.html");
  ASSERT_TRUE(page);
  // An empty policy text leaves the field unset, so no header with an empty value is sent.
  EXPECT_FALSE(page->csp);
  EXPECT_EQ(page->body.find(kStyleNoncePlaceholder), std::string::npos);
}

TEST(AssetTypes, ServedTypeFollowsTheExtension) {
  EXPECT_EQ(mime_type_for_path("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for_path("/app.js"), "text/javascript");
  EXPECT_EQ(mime_type_for_path("/x.css"), "text/css");
  // A path without an extension gets the generic binary type.
  EXPECT_EQ(mime_type_for_path("/blob"), "application/octet-stream");
}

}  // namespace
}  // namespace vaxo
