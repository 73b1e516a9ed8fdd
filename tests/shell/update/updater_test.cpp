// The updater against a real loopback server: manifests, endpoint order, the
// transport rules, packages signed at test time with throwaway minisign keys,
// tampering, caps and time-outs; and installs into real temporary folders.
#include "shell/update/updater.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "config/plugin_settings.hpp"
#include "fixtures/http_server.hpp"
#include "fixtures/minisign_key.hpp"
#include "fixtures/temp_dir.hpp"
#include "shell/update/minisign.hpp"
#include "shell/update/update_manifest.hpp"
#include "support/base64.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::json_answer;
using test::MinisignKey;
using test::ScriptedAnswer;

// Pastes its arguments into the JSON unescaped, so they must hold no quotes or backslashes. The
// result names one platform, the running build's own; cases that need another platform or a
// missing field write their JSON by hand.
std::string manifest(std::string_view version, std::string_view url, std::string_view signature) {
  return R"({"version":")" + std::string(version) + R"(","notes":"n","pub_date":"2026-01-01T00:00:00Z",)" +
         R"("platforms":{")" + std::string(kUpdatePlatform) + R"(":{"url":")" + std::string(url) +
         R"(","signature":")" + std::string(signature) + R"("}}})";
}

// Leaves the status at the default of ScriptedAnswer. Callers may still change the returned answer
// before scripting it, as the stall tests do.
ScriptedAnswer bytes_answer(std::string body) {
  ScriptedAnswer a;
  a.headers = {{"Content-Type", "application/octet-stream"}};
  a.body = std::move(body);
  return a;
}

// Replaces the trusted comment of a signature in the settings' form, keeping
// everything else (so only the global signature can notice).
std::string with_trusted_comment(const std::string& signature_base64, std::string_view comment) {
  // The decode result is dereferenced unchecked, so the argument must be valid Base64, as the
  // output of key.sign() is.
  std::string text = *base64_decode(signature_base64);
  // The search starts at the first line break because the first line of a minisign signature,
  // "untrusted comment: ...", also contains the text "trusted comment: ". Searching from position
  // 0 would change that line instead.
  std::size_t start = text.find("trusted comment: ", text.find('\n'));
  std::size_t end = text.find('\n', start);
  // Stops short of the line break, so the global signature stays on the line after the comment.
  text.replace(start, end - start, "trusted comment: " + std::string(comment));
  return base64_encode(text);
}

// Gives each test a fresh key and a fresh server, since gtest builds a new fixture object per
// test. Request counts and scripted answers therefore never carry over from one test to the next,
// only between the steps or table cases inside one.
class UpdaterTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test signs with a key that was
  // never made.
  void SetUp() override { ASSERT_TRUE(key.ok()) << "minisign could not make a key"; }

  // Loopback http is allowed because HttpServer speaks plain http. Tests of the stricter rules
  // take these settings and turn the flag off.
  UpdaterSettings settings(std::vector<std::string> endpoints) const {
    UpdaterSettings s;
    s.endpoints = std::move(endpoints);
    s.pubkey = key.public_key_base64();
    s.allow_loopback_http = true;
    return s;
  }
  // The default current version, 0.4.0, is the one the manifest cases are compared with.
  Updater updater(std::vector<std::string> endpoints, std::string current = "0.4.0") const {
    return Updater(settings(std::move(endpoints)), std::move(current));
  }
  // Builds by hand what a successful check would offer, so download and install can be tested
  // without a manifest. The version matters to install, which compares it with what the package
  // prints; the URL may be empty there because the package is passed in directly.
  AvailableUpdate update_for(const std::string& url, const std::string& signature,
                             std::chrono::milliseconds timeout = 5s) const {
    AvailableUpdate u;
    u.version = "0.5.0";
    u.current_version = "0.4.0";
    u.download_url = url;
    u.signature = signature;
    u.timeout = timeout;
    return u;
  }

  MinisignKey key;
  HttpServer server;
};

TEST_F(UpdaterTest, ManifestDecidesWhetherAnUpdateIsOffered) {
  struct Case {
    std::string body;
    std::optional<std::string> offered;  // the version, when one is offered
    std::string error;                   // a part of the error text, when the check fails
  };
  const std::string url = server.origin() + "/pkg";
  // The running version is 0.4.0. Thus 0.4.1+build.7 is offered because 0.4.1 is higher,
  // 0.5.0-beta.1 because a pre-release of 0.5.0 is still above 0.4.0, while an equal or lower
  // version yields no offer and no error. The signature was not made by the key, so these offers
  // also show that check() passes it on without verifying it.
  const Case cases[] = {
      {manifest("0.5.0", url, "c2ln"), "0.5.0", ""},
      {manifest("0.5.0-beta.1", url, "c2ln"), "0.5.0-beta.1", ""},
      {manifest("0.4.1+build.7", url, "c2ln"), "0.4.1+build.7", ""},
      {manifest("0.4.0", url, "c2ln"), std::nullopt, ""},
      {manifest("0.3.9", url, "c2ln"), std::nullopt, ""},
      {manifest("0.4.0-rc.1", url, "c2ln"), std::nullopt, ""},  // a pre-release is below its release
      {"{", std::nullopt, "not valid JSON"},
      {"[]", std::nullopt, "not a JSON object"},
      {R"({"platforms":{}})", std::nullopt, "no \"version\""},
      {manifest("v0.5.0", url, "c2ln"), std::nullopt, "version \"v0.5.0\" is not valid"},
      {R"({"version":"0.5.0","platforms":{"windows-x86_64":{"url":"https://x/","signature":"s"}}})", std::nullopt,
       "no package for the platform " + std::string(kUpdatePlatform)},
      {R"({"version":"0.5.0","platforms":{")" + std::string(kUpdatePlatform) + R"(":{"signature":"s"}}})",
       std::nullopt, "no \"url\" for " + std::string(kUpdatePlatform)},
      {R"({"version":"0.5.0","notes":5,"platforms":{}})", std::nullopt, "\"notes\" is not a string"},
      {manifest("0.5.0", "http://updates.example/pkg", "c2ln"), std::nullopt, "is not https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // One answer is scripted per check, so each case reads its own body.
    server.script(json_answer(200, c.body));
    auto result = updater({server.origin() + "/manifest.json"}).check({{{"cache-control", "no-cache"}}, 5s});
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    // Two layers: the outer result says whether the check worked, the inner optional whether there
    // is something to install. This must be a fatal assertion, as the lines below dereference the
    // optional.
    ASSERT_EQ(result->has_value(), c.offered.has_value());
    if (c.offered) {
      EXPECT_EQ((*result)->version, *c.offered);
      EXPECT_EQ((*result)->download_url, url);
      EXPECT_EQ((*result)->signature, "c2ln");
      // The headers given to the check come back with the offer.
      EXPECT_EQ((*result)->headers, (UpdateHeaders{{"cache-control", "no-cache"}}));
    }
  }
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The first request belongs to the first case; the later cases ask in the same way.
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/manifest.json");
  EXPECT_EQ(requests[0].header("cache-control"), "no-cache");
}

TEST_F(UpdaterTest, EndpointsAreAskedInOrderUntilOneAnswers) {
  EXPECT_EQ(updater({}).check({}).error(), "Updater does not have any endpoints set.");

  // A refused connection and a 404 move on; the first 2xx answer decides.
  test::RefusingPort refusing;
  const std::string url = server.origin() + "/pkg";
  // The refused connection never reaches this server, so the 404 goes to /first and the manifest
  // to /second.
  server.script(json_answer(404, "{}"));
  server.script(json_answer(200, manifest("0.6.0", url, "c2ln")));
  auto result = updater({"http://127.0.0.1:" + std::to_string(refusing.port()) + "/m", server.origin() + "/first",
                         server.origin() + "/second"})
                    .check({{}, 5s});
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->version, "0.6.0");

  // None answers: the last error is the check's error.
  server.script(json_answer(500, "{}"));
  // With a single endpoint there is nothing to fall back on, so its own status must show up in the
  // error.
  auto failed = updater({server.origin() + "/only"}).check({{}, 5s});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("HTTP status 500"), std::string::npos) << failed.error();
}

TEST_F(UpdaterTest, TransportRulesRefuseRedirectsPlainHttpAndOversizedManifests) {
  // A redirect is not followed: one request only.
  ScriptedAnswer redirect;
  // The target is this same server, so a followed redirect would show up as a second request in
  // the count below.
  redirect.status = 302;
  redirect.reason = "Found";
  redirect.headers = {{"Location", server.origin() + "/elsewhere"}};
  server.script(redirect);
  auto redirected = updater({server.origin() + "/m"}).check({{}, 5s});
  ASSERT_FALSE(redirected.ok());
  EXPECT_NE(redirected.error().find("HTTP status 302"), std::string::npos) << redirected.error();
  EXPECT_EQ(server.requests().size(), 1u);

  // A release build's rules: plain http is refused before any request.
  const auto before = server.requests().size();
  UpdaterSettings release = settings({server.origin() + "/m"});
  // The endpoint is the same loopback address that the other checks accept; only this flag
  // differs, so the refusal comes from the rule and not from the address.
  release.allow_loopback_http = false;
  auto refused = Updater(release, "0.4.0").check({{}, 5s});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("is not https"), std::string::npos) << refused.error();
  EXPECT_FALSE(check_update_url("http://updates.example/m", true).ok());  // not loopback
  // An unchanged count shows that the refusal came before anything was sent.
  EXPECT_EQ(server.requests().size(), before);

  // The manifest is capped at 1 MiB.
  server.script(json_answer(200, R"({"pad":")" + std::string(1024 * 1024, 'x') + R"("})"));
  // The body is valid JSON of 1048586 bytes: 1048576 of padding plus 10 of JSON around it. Only
  // its size can make the check fail.
  auto oversized = updater({server.origin() + "/m"}).check({{}, 5s});
  ASSERT_FALSE(oversized.ok());
  EXPECT_NE(oversized.error().find("larger than 1048576 bytes"), std::string::npos) << oversized.error();
}

TEST_F(UpdaterTest, ManifestOverTlsNeedsATrustedCertificate) {
  {
    // No ca_file is set here, so the server's certificate is unknown to the client. The check can
    // run on this thread because it fails without needing an answer.
    test::TlsServer tls;
    ASSERT_TRUE(tls.started());
    auto result = updater({"https://localhost:" + std::to_string(tls.port()) + "/m"}).check({{}, 10s});
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("Could not fetch"), std::string::npos) << result.error();
  }
  test::TlsServer tls;
  ASSERT_TRUE(tls.started());
  UpdaterSettings s = settings({"https://localhost:" + std::to_string(tls.port()) + "/m"});
  s.allow_loopback_http = false;
  // Naming the server's own certificate as the CA file is what makes this second check succeed,
  // here under the release rules.
  s.ca_file = tls.certificate().string();
  // The check blocks until it is answered, and this thread has to write the answer, so the check
  // runs on another one. The lambda borrows s; the future's destructor waits for the task, so s
  // outlives it even when an assertion returns early.
  auto pending = std::async(std::launch::async, [&] { return Updater(s, "0.4.0").check({{}, 10s}); });
  // The empty line ends the request's headers, so the answer is sent only once the whole request
  // has arrived.
  ASSERT_TRUE(tls.wait_for_output("\r\n\r\n", test::deadline_in(10s)));
  const std::string body = manifest("1.0.0", "https://localhost/pkg", "c2ln");
  tls.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body);
  auto result = pending.get();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->version, "1.0.0");
}

TEST_F(UpdaterTest, DownloadReturnsOnlyPackagesThatMatchTheirSignature) {
  MinisignKey other;
  ASSERT_TRUE(other.ok());
  const std::string package = "#!/bin/sh\necho new\n" + std::string(4096, 'p');
  const std::string good = key.sign(package);
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::string error;  // empty: the download succeeds
  };
  // Each failing case spoils one thing and leaves the rest valid, so the expected error text
  // points at the step that caught it. With the changed trusted comment, the package still matches
  // its own signature and only the global signature fails.
  const Case cases[] = {
      {"prehashed", package, good, ""},
      {"legacy", package, key.sign(package, "legacy", /*legacy=*/true), ""},
      {"tampered package", package + "x", good, "does not match the data"},
      {"other key", package, other.sign(package), "different key"},
      {"tampered trusted comment", package, with_trusted_comment(good, "timestamp:2 file:evil"), "trusted comment"},
      {"not a signature", package, base64_encode("hello"), "Invalid signature"},
      {"signature not Base64", package, "%%%", "Invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script(bytes_answer(c.served));
    // The updater needs no endpoints here, since download uses the URL in the offer.
    auto result = updater({}).download(update_for(server.origin() + "/pkg", c.signature));
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, package);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
  }
}

TEST_F(UpdaterTest, DownloadFailsOnStatusStallAndCap) {
  const std::string package(8192, 'p');
  const std::string signature = key.sign(package);

  server.script(json_answer(404, "missing"));
  // The signature is a valid one for the package, so the failure can only come from the status.
  auto missing = updater({}).download(update_for(server.origin() + "/pkg", signature));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("HTTP status 404"), std::string::npos) << missing.error();

  ScriptedAnswer stalled = bytes_answer(package);
  stalled.stall_after = 100;
  server.script(stalled);
  const auto started = std::chrono::steady_clock::now();
  // The server stalls before the 8192-byte body is complete, so the 300 ms limit has to end the
  // transfer.
  auto timed_out = updater({}).download(update_for(server.origin() + "/pkg", signature, 300ms));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_NE(timed_out.error().find("Timeout"), std::string::npos) << timed_out.error();
  // The bound equals the default timeout of update_for(), so a download that ignored the 300 ms
  // and used 5 s would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // The body cap, at a size a test can afford.
  server.script(bytes_answer(package));
  // Calls the fetch directly to set a small cap: 8192 bytes are served against a limit of 4096.
  // Loopback http must be allowed again because no UpdaterSettings are involved.
  UpdateFetchRequest capped;
  capped.url = server.origin() + "/pkg";
  capped.allow_loopback_http = true;
  capped.max_body = 4096;
  auto over = fetch_update_resource(capped);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().find("larger than 4096 bytes"), std::string::npos) << over.error();
}

TEST_F(UpdaterTest, CancelAbandonsAStalledTransfer) {
  ScriptedAnswer stalled = bytes_answer(std::string(8192, 'p'));
  stalled.stall_after = 10;
  server.script(stalled);
  std::atomic<bool> cancel{false};
  auto pending = std::async(std::launch::async, [&] {
    // The 60 s timeout is far beyond the 10 s wait below, so only the cancel flag can end the
    // transfer in time. The signature can be nonsense because the body never completes.
    return updater({}).download(update_for(server.origin() + "/pkg", "x", 60s), &cancel);
  });
  // Waits until the request has reached the server, so that the flag interrupts a running transfer
  // rather than one that has not begun.
  ASSERT_TRUE(server.wait_for_requests(1, test::deadline_in(5s)));
  cancel = true;
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), "The update request was cancelled");
}

TEST(UpdaterSettingsTest, CompiledInKeyAndDevelopmentOverrides) {
  // Clears values inherited from the caller's environment, which would otherwise change the
  // compiled-in result in a development build.
  unsetenv("VAXO_DEV_UPDATER_ENDPOINTS");
  unsetenv("VAXO_DEV_UPDATER_PUBKEY");
  UpdaterSettings compiled = configured_updater_settings();
  EXPECT_TRUE(compiled.endpoints.empty());
  EXPECT_TRUE(decode_minisign_public_key(compiled.pubkey).ok());
  EXPECT_FALSE(compiled.allow_downgrades);

  // The list has a space after the first comma and two empty entries at its end; the two URLs
  // expected below show that the space is trimmed and the empty entries dropped.
  setenv("VAXO_DEV_UPDATER_ENDPOINTS", "http://127.0.0.1:1/a.json, https://u.example/b.json,,", 1);
  setenv("VAXO_DEV_UPDATER_PUBKEY", "a2V5", 1);
  UpdaterSettings dev = configured_updater_settings();
  // Unset before the assertions, so the values do not reach later tests in this process whatever
  // the outcome.
  unsetenv("VAXO_DEV_UPDATER_ENDPOINTS");
  unsetenv("VAXO_DEV_UPDATER_PUBKEY");
#ifdef VAXO_DEVELOPMENT
  EXPECT_EQ(dev.endpoints, (std::vector<std::string>{"http://127.0.0.1:1/a.json", "https://u.example/b.json"}));
  EXPECT_EQ(dev.pubkey, "a2V5");
  EXPECT_TRUE(dev.allow_loopback_http);
#else
  // Without VAXO_DEVELOPMENT the variables have no effect: the endpoints stay empty and the key
  // stays the compiled-in one.
  EXPECT_TRUE(dev.endpoints.empty());
  EXPECT_EQ(dev.pubkey, compiled.pubkey);
  EXPECT_FALSE(dev.allow_loopback_http);
#endif
}

// ---- install ---------------------------------------------------------------

class UpdaterInstall : public UpdaterTest {
 protected:
  // The base version must be called by hand, as this override replaces it. /bin/false serves as
  // the old program because it exits with 1 while the package exits with 0, so the exit status
  // tells which one is installed.
  void SetUp() override {
    UpdaterTest::SetUp();
    std::filesystem::copy_file("/bin/false", exe);
  }
  // Returns -1 when the program did not exit normally, for example when a signal ended it. The
  // path goes to the shell unquoted, so it must contain no spaces.
  int run_exe() const {
    int status = std::system(exe.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    // Directory order is unspecified, so a caller that expects more than one name has to sort the
    // result.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    return names;
  }

  // Written out rather than taken from previous_executable_path(), so the test pins the actual
  // name on disk.
  std::string previous_name() const { return ".vaxo_security_desktop.previous"; }

  // Must be declared before exe, whose initializer uses its path; members are initialized in
  // declaration order.
  TempDir dir;
  std::filesystem::path exe = dir.path() / "vaxo_security_desktop";
  // A program that runs here: it answers --version with the offered version.
  std::string package = "#!/bin/sh\n[ \"$1\" = --version ] && echo 0.5.0\nexit 0\n";
};

TEST_F(UpdaterInstall, ReplacesTheExecutableAtomicallyAndItRuns) {
  ASSERT_EQ(run_exe(), 1);
  ::umask(077);  // the new file's mode does not depend on the umask
  auto installed = updater({}).install(update_for("", key.sign(package)), package, exe);
  ::umask(022);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(run_exe(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // Under the umask of 077 a file created with mode 0755 would end up as 0700, so 0755 shows that
  // the mode was set explicitly.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The previous executable is kept beside it until the new one proves itself.
  auto names = folder_names();
  // In byte order the dot sorts before the letter v, which puts the previous file first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{previous_name(), "vaxo_security_desktop"}));
  EXPECT_EQ(test::read_file_bytes(dir.path() / previous_name()), test::read_file_bytes("/bin/false"));
}

TEST_F(UpdaterInstall, APackageThatDoesNotRunHereNeverReplacesTheExecutable) {
  const std::string before = test::read_file_bytes(exe);
  // Every package here is correctly signed, so each refusal comes from the trial run with
  // --version. The failing program prints the right version and is still refused, as both the
  // output and an exit status of 0 are required.
  struct Case {
    const char* what;
    std::string package;
    const char* error;
  } cases[] = {
      {"a signed text file", "Release notes: this is not a program.\n", "Exec format error"},
      {"another version", "#!/bin/sh\necho 0.4.9\n", "printed \"0.4.9\", not 0.5.0"},
      // The whole line is the version: containing it is not enough.
      {"a version that ends with it", "#!/bin/sh\necho 10.5.0\n", "printed \"10.5.0\", not 0.5.0"},
      {"a version that starts with it", "#!/bin/sh\necho 0.5.0-broken\n", "printed \"0.5.0-broken\", not 0.5.0"},
      {"the version after a name", "#!/bin/sh\necho vaxo_security_desktop 0.5.0\n",
       "printed \"vaxo_security_desktop 0.5.0\", not 0.5.0"},
      {"a usage text that names it", "#!/bin/sh\necho 'usage: vaxo_security_desktop [--help]'\necho 0.5.0\n",
       "printed \"usage: vaxo_security_desktop [--help]\n0.5.0\", not 0.5.0"},
      {"a failing program", "#!/bin/sh\necho 0.5.0\nexit 3\n", "exited with status 3"},
      {"a program that hangs", "#!/bin/sh\nexec sleep 30\n", "did not finish in time"},
  };
  UpdaterSettings quick = settings({});
  // Keeps the hanging case short: its program would sleep for 30 s, and the limit stops the wait
  // after half a second.
  quick.version_check_limit = 500ms;
  const Updater u(quick, "0.4.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto installed = u.install(update_for("", key.sign(c.package)), c.package, exe);
    ASSERT_FALSE(installed.ok());
    EXPECT_NE(installed.error().find("The downloaded program does not run here"), std::string::npos)
        << installed.error();
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
    EXPECT_EQ(test::read_file_bytes(exe), before);
    // A refused package leaves nothing behind, neither a temporary file nor a kept previous
    // executable.
    EXPECT_EQ(folder_names(), std::vector<std::string>{"vaxo_security_desktop"});
  }
}

TEST_F(UpdaterInstall, NothingChangesWhenTheSignatureOrTheFolderFails) {
  const std::string before = test::read_file_bytes(exe);
  // A package that does not match its signature is never written.
  auto tampered = updater({}).install(update_for("", key.sign(package)), package + "x", exe);
  ASSERT_FALSE(tampered.ok());
  EXPECT_NE(tampered.error().find("does not match"), std::string::npos) << tampered.error();

  // A folder the user cannot write (a system-wide install). Tests run as root,
  // who may write anywhere, so the install runs in a child as an ordinary user.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0555));
  // Prepared before the fork, so the child has nothing left to do but drop its rights and install.
  const AvailableUpdate update = update_for("", key.sign(package));
  const Updater u = updater({});
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because a process that has given up root may no longer change
    // its group. Status 3 marks a failure to drop the rights, so it cannot pass for the expected
    // result.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto status = u.install(update, package, exe);
    ::_exit(status.ok() ? 0 : status.error().find("Permission denied") != std::string::npos ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Restored before the remaining assertions, so the folder can be cleaned up even when one of
  // them ends the test.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  ASSERT_TRUE(WIFEXITED(status));
  // The child exits with 0 for an install that succeeded, 1 for "Permission denied" and 2 for
  // another error. It uses _exit so that the fixture's destructors do not run in the child and
  // remove the folder the parent still needs.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(test::read_file_bytes(exe), before);
  EXPECT_EQ(run_exe(), 1);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"vaxo_security_desktop"});
}

}  // namespace
}  // namespace vaxo
