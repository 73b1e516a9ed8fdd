// Cost of one operation authorization against a loopback backend, next to a
// bare libcurl POST of the same body to the same server in the same run: what
// the digest, the origin checks and the exchange's bookkeeping add on top of
// the HTTP round trip itself.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include "bridge/authorization/authorization.hpp"
#include "bridge/authorization/canonical_json.hpp"

// The benchmark programs link only the library; the test server comes in as source.
#include "fixtures/http_server.hpp"
#include "fixtures/temp_dir.hpp"

namespace {

const std::string kId(64, 'a');

vaxo::test::HttpServer& server() {
  static vaxo::test::HttpServer instance;
  return instance;
}

vaxo::Json operation() {
  return vaxo::Json{{"type", "command"},
                    {"commandId", "4f1c2a9e8b7d4c3a"},
                    {"command", "git status --porcelain"},
                    {"cwd", "/home/user/project"},
                    {"timeoutMs", 120000}};
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_AuthorizeDesktopOperation(benchmark::State& state) {
  unsetenv("VAXO_ALLOWED_HOSTS");
  vaxo::FixedCallingWindow window("main", server().origin("localhost") + "/app");
  const vaxo::Json message = operation();
  for (auto _ : state) {
    auto result = vaxo::authorize_desktop_operation(window, kId, message, {});
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_AuthorizeDesktopOperation)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareCurlPost(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = server().origin("localhost") + "/api/desktop/authorized-operation";
  const std::string body = R"({"digest":")" + *vaxo::operation_digest(operation()) + R"(","id":")" + kId + R"("})";
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "accept: */*");
    headers = curl_slist_append(headers, "content-type: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 8000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) state.SkipWithError(curl_easy_strerror(rc));
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }
}
BENCHMARK(BM_BareCurlPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The work the call does besides the HTTP exchange: digest, origin checks.
void BM_AuthorizationLocalWork(benchmark::State& state) {
  unsetenv("VAXO_ALLOWED_HOSTS");
  const std::string page = server().origin("localhost") + "/app";
  const vaxo::Json message = operation();
  for (auto _ : state) {
    auto digest = vaxo::operation_digest(message);
    auto endpoint = vaxo::authorized_operation_url(page);
    auto origin_class = vaxo::classify_origin(page);
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(endpoint);
    benchmark::DoNotOptimize(origin_class);
  }
}
BENCHMARK(BM_AuthorizationLocalWork)->Unit(benchmark::kMicrosecond);

}  // namespace
