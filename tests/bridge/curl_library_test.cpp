// libcurl is loaded at the program's first HTTP exchange, not at start, and
// the functions that stand in for it hand every kind of option argument
// (long, pointer, callback, curl_off_t) and every out-pointer through intact.
#include "bridge/curl_easy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fixtures/child_process.hpp"
#include "fixtures/http_server.hpp"

namespace vaxo {
namespace {

constexpr const char* kCurlLibraryChild = "VAXO_CURL_LIBRARY_CHILD";

bool curl_library_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/libcurl.so") != std::string::npos) return true;
  return false;
}

std::size_t append_curl_reply(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

TEST(CurlLibraryLoading, Child) {
  if (!std::getenv(kCurlLibraryChild)) GTEST_SKIP() << "runs only as the child of LoadedAtFirstExchange";
  ASSERT_FALSE(curl_library_mapped()) << "libcurl was loaded before anything used it";

  test::HttpServer server(test::typed_answer(201, "text/plain", "reply body"));
  ASSERT_TRUE(curl_ready());
  EXPECT_TRUE(curl_library_mapped());
  CurlEasy easy(curl_easy_init());
  ASSERT_TRUE(easy);
  auto headers = curl_header_list({"X-Probe: one", "Content-Type: text/plain"});
  ASSERT_TRUE(headers);
  // The body is longer than the size given: only the size's bytes may go.
  const std::string body = "request body and more";
  const curl_off_t sent_size = 12;
  const std::string url = server.origin() + "/probe";
  std::string reply;
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str()), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str()), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, sent_size), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers->get()), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, append_curl_reply), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &reply), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 20000L), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(easy.get()), CURLE_OK);

  long status = 0;
  curl_off_t uploaded = 0;
  double total_seconds = -1;
  ASSERT_EQ(curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  ASSERT_EQ(curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded), CURLE_OK);
  ASSERT_EQ(curl_easy_getinfo(easy.get(), CURLINFO_TOTAL_TIME, &total_seconds), CURLE_OK);
  EXPECT_EQ(status, 201);
  EXPECT_EQ(uploaded, sent_size);
  EXPECT_GE(total_seconds, 0.0);
  EXPECT_EQ(reply, "reply body");
  const auto requests = server.requests_for("/probe");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "request body");
  bool probe_header = false;
  for (const auto& [name, value] : requests[0].headers) probe_header |= name == "X-Probe" && value == "one";
  EXPECT_TRUE(probe_header);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
}

// In a process of its own: other tests of this program may have loaded the
// library already.
TEST(CurlLibraryLoading, LoadedAtFirstExchange) {
  const test::TestChildRun run = test::run_test_in_child("CurlLibraryLoading.Child", {{kCurlLibraryChild, "1"}});
  EXPECT_TRUE(run.passed()) << run.output;
}

}  // namespace
}  // namespace vaxo
