// Operation authorization end to end against a real loopback backend: the
// request it sends, every way an answer is refused, the time bound, redirects,
// refused connections and TLS verification.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>

#include "bridge/authorization/authorization.hpp"
#include "bridge/authorization/canonical_json.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/faults.hpp"
#include "fixtures/http_server.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::json_answer;
using test::ScriptedAnswer;

const std::string kId = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";

class Authorization : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("VAXO_ALLOWED_HOSTS"); }

  FixedCallingWindow window() const { return FixedCallingWindow("main", server.origin("localhost") + "/app/page?x=1"); }

  Result<Json> authorize(const Json& message, std::chrono::milliseconds timeout = 5s) {
    AuthorizationOptions options;
    options.timeout = timeout;
    return authorize_desktop_operation(window(), kId, message, activity_sink(), nullptr, options);
  }

  AgentActivitySink activity_sink() {
    return [this](AgentActivity a) {
      if (a == AgentActivity::Ping) ++pings;
    };
  }

  HttpServer server;
  std::atomic<int> pings{0};
  const Json operation = Json{{"type", "command"}, {"command", "ls"}, {"n", 1.5}};
};

TEST_F(Authorization, ApprovedOperationSendsTheDigestAndReturnsTheObject) {
  Json message = operation;
  message["authorizationId"] = "ignored";
  message["operationChannel"] = 7;
  auto result = authorize(message);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, operation);
  EXPECT_EQ(pings.load(), 1);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/desktop/authorized-operation");
  EXPECT_EQ(r.header("accept"), "*/*");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_FALSE(r.header("user-agent").has_value());
  EXPECT_FALSE(r.header("cookie").has_value());
  EXPECT_FALSE(r.header("authorization").has_value());
  EXPECT_EQ(r.body, R"({"digest":")" + *operation_digest(operation) + R"(","id":")" + kId + R"("})");
}

TEST_F(Authorization, AnswersOtherThanTrueAreRefused) {
  struct Case {
    ScriptedAnswer answer;
    const char* error;
  };
  ScriptedAnswer over_cap = json_answer(200, R"({"approved":true,"pad":")" + std::string(70000, 'x') + R"("})");
  ScriptedAnswer no_content = json_answer(204, "");
  ScriptedAnswer early_close = json_answer(200, R"({"approved":true})");
  early_close.stall_after = 5;
  early_close.close_at_stall = true;
  ScriptedAnswer reset = json_answer(200, R"({"approved":true})");
  reset.stall_after = 5;
  reset.reset_at_stall = true;
  const Case cases[] = {
      {json_answer(200, R"({"approved":false})"), "Desktop operation was not authorized"},
      {json_answer(200, R"({"approved":"true"})"), "Desktop operation was not authorized"},
      {json_answer(200, R"({"approved":1})"), "Desktop operation was not authorized"},
      {json_answer(200, R"({"approved":null})"), "Desktop operation was not authorized"},
      {json_answer(200, "[]"), "Desktop operation was not authorized"},
      {json_answer(200, "{}"), "Desktop operation was not authorized"},
      {json_answer(200, "true"), "Desktop operation was not authorized"},
      {json_answer(500, R"({"approved":true})"), "Desktop operation was not authorized"},
      {json_answer(403, R"({"approved":true})"), "Desktop operation was not authorized"},
      {json_answer(600, R"({"approved":true})"), "Desktop operation was not authorized"},
      {json_answer(200, ""), "Invalid Desktop authorization response"},
      {json_answer(200, R"({"approved":tr)"), "Invalid Desktop authorization response"},
      {json_answer(200, R"({"approved":true} x)"), "Invalid Desktop authorization response"},
      {json_answer(200, std::string("{\"approved\":true}\0x", 19)), "Invalid Desktop authorization response"},
      {no_content, "Invalid Desktop authorization response"},
      {over_cap, "Invalid Desktop authorization response"},
      {early_close, "Invalid Desktop authorization response"},
      {reset, "Invalid Desktop authorization response"},
  };
  const std::size_t descriptors = test::open_descriptor_count();
  for (const auto& c : cases) {
    server.script(c.answer);
    auto result = authorize(operation);
    ASSERT_FALSE(result.ok()) << c.answer.status << " " << c.answer.body.substr(0, 40);
    EXPECT_EQ(result.error(), c.error) << c.answer.status << " " << c.answer.body.substr(0, 40);
  }
  EXPECT_EQ(pings.load(), 0);
  // Nothing a refused answer opened stays open, and the next answer is served.
  EXPECT_TRUE(authorize(operation).ok());
  EXPECT_TRUE(test::wait_for_descriptor_count(descriptors, 5s))
      << test::open_descriptor_count() << " descriptors open, " << descriptors << " before";
}

TEST_F(Authorization, RedirectIsTheAnswer) {
  ScriptedAnswer redirect = json_answer(302, "");
  redirect.headers.emplace_back("Location", server.origin("localhost") + "/api/desktop/authorized-operation");
  server.script(redirect);
  auto result = authorize(operation);
  EXPECT_EQ(result.error(), "Desktop operation was not authorized");
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Authorization, RefusedAnswerDoesNotWaitForItsBody) {
  ScriptedAnswer refused = json_answer(403, std::string(100, 'x'));
  refused.stall_after = 0;
  server.script(refused);
  const auto start = std::chrono::steady_clock::now();
  auto result = authorize(operation, 20s);
  EXPECT_EQ(result.error(), "Desktop operation was not authorized");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(Authorization, HeadersAfterTheBoundAreUnavailable) {
  ScriptedAnswer late = json_answer(200, R"({"approved":true})");
  late.delay_before_headers = 5s;
  server.script(late);
  EXPECT_EQ(authorize(operation, 300ms).error(), "Desktop operation authorization unavailable");
}

TEST_F(Authorization, BodyStalledPastTheBoundIsInvalid) {
  ScriptedAnswer stalled = json_answer(200, R"({"approved":true})");
  stalled.stall_after = 3;
  server.script(stalled);
  EXPECT_EQ(authorize(operation, 300ms).error(), "Invalid Desktop authorization response");
}

TEST_F(Authorization, TheRealBoundIsEightSeconds) {
  EXPECT_EQ(kAuthorizationTimeout, 8000ms);
  ScriptedAnswer late = json_answer(200, R"({"approved":true})");
  late.delay_before_headers = 30s;
  server.script(late);
  const auto start = std::chrono::steady_clock::now();
  auto result = authorize_desktop_operation(window(), kId, operation, activity_sink());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.error(), "Desktop operation authorization unavailable");
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 12s);
}

TEST_F(Authorization, RefusedConnectionIsUnavailable) {
  test::RefusingPort port;
  FixedCallingWindow page("main", "http://localhost:" + std::to_string(port.port()) + "/");
  EXPECT_EQ(authorize_desktop_operation(page, kId, operation, activity_sink()).error(),
            "Desktop operation authorization unavailable");
}

TEST_F(Authorization, ChecksBeforeAnyRequest) {
  struct Case {
    std::string id;
    Json message;
    std::optional<std::string> url;
    const char* error;
  };
  const std::string page = server.origin("localhost") + "/";
  const Case cases[] = {
      {kId.substr(1), Json::array(), page, "Invalid Desktop operation authorization"},
      {kId + "0", operation, page, "Invalid Desktop operation authorization"},
      {kId.substr(1) + "g", operation, page, "Invalid Desktop operation authorization"},
      {kId.substr(2) + "\xC3\xA9", operation, page, "Invalid Desktop operation authorization"},
      {kId, Json::array({1}), page, "Invalid Desktop operation"},
      {kId, "text", page, "Invalid Desktop operation"},
      {kId, nullptr, page, "Invalid Desktop operation"},
      {kId, Json{{"s", "\xFF"}}, page, "Invalid Desktop operation"},
      {kId, operation, std::nullopt, "Desktop origin is unavailable"},
      {kId, operation, server.origin("127.0.0.1") + "/", "Desktop origin is not allowed for native authorization"},
      {kId, operation, "https://evil.example/", "Desktop origin is not allowed for native authorization"},
      {kId, operation, "about:blank", "Desktop origin is not allowed for native authorization"},
      {kId, operation, "data:text/html,x", "Desktop origin is not allowed for native authorization"},
  };
  for (const auto& c : cases) {
    FixedCallingWindow w("main", c.url);
    auto result = authorize_desktop_operation(w, c.id, c.message, activity_sink());
    ASSERT_FALSE(result.ok()) << c.error;
    EXPECT_EQ(result.error(), c.error) << c.id << " " << c.message.dump();
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(Authorization, TwoCallsMakeTwoRequests) {
  auto first = std::async(std::launch::async, [&] { return authorize(operation); });
  auto second = std::async(std::launch::async, [&] { return authorize(operation); });
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(pings.load(), 2);
}

TEST(AuthorizationTls, UntrustedCertificateIsRefusedTrustedOneWorks) {
  unsetenv("VAXO_ALLOWED_HOSTS");
  const Json operation = Json{{"type", "command"}};
  {
    test::TlsServer tls;
    ASSERT_TRUE(tls.started());
    FixedCallingWindow page("main", "https://localhost:" + std::to_string(tls.port()) + "/");
    EXPECT_EQ(authorize_desktop_operation(page, kId, operation, {}).error(),
              "Desktop operation authorization unavailable");
  }
  {
    // The same kind of server with its certificate trusted: the exchange goes
    // through, so the refusal above came from verification.
    test::TlsServer tls;
    ASSERT_TRUE(tls.started());
    FixedCallingWindow page("main", "https://localhost:" + std::to_string(tls.port()) + "/");
    AuthorizationOptions options;
    options.ca_file = tls.certificate().string();
    auto pending = std::async(std::launch::async,
                              [&] { return authorize_desktop_operation(page, kId, operation, {}, nullptr, options); });
    ASSERT_TRUE(tls.wait_for_output(kId + "\"}", test::deadline_in(10s)));
    tls.send("HTTP/1.1 200 OK\r\nContent-Length: 17\r\nConnection: close\r\n\r\n{\"approved\":true}");
    auto result = pending.get();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, operation);
  }
}

using test::ScopedEnv;

TEST(AuthorizationProxy, TheBackendAnswersThroughAnHttpsProxyAndLoopbackBypassesIt) {
  const Json operation = Json{{"type", "command"}};
  test::ConnectProxy proxy;
  ScopedEnv hosts("VAXO_ALLOWED_HOSTS", "backend.test,localhost");
  struct Case {
    const char* variable;
    const char* host;  // backend.test goes through the proxy; localhost never does
    bool approved;
  } cases[] = {
      {"https_proxy", "backend.test", true},
      {"https_proxy", "backend.test", false},
      {"ALL_PROXY", "backend.test", true},
      {"ALL_PROXY", "backend.test", false},
      {"https_proxy", "localhost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " " + c.host + (c.approved ? " approved" : " refused"));
    ScopedEnv proxy_variable(c.variable, proxy.url());
    test::TlsServer tls("backend.test");
    ASSERT_TRUE(tls.started());
    const std::string authority = std::string(c.host) + ":" + std::to_string(tls.port());
    FixedCallingWindow page("main", "https://" + authority + "/");
    AuthorizationOptions options;
    options.ca_file = tls.certificate().string();
    const std::size_t tunnels_before = proxy.targets().size();
    auto pending = std::async(std::launch::async,
                              [&] { return authorize_desktop_operation(page, kId, operation, {}, nullptr, options); });
    ASSERT_TRUE(tls.wait_for_output(kId + "\"}", test::deadline_in(10s)));
    const std::string body = c.approved ? R"({"approved":true})" : R"({"approved":false})";
    tls.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
             body);
    auto result = pending.get();
    if (c.approved) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, operation);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "Desktop operation was not authorized");
    }
    auto tunnels = proxy.targets();
    if (std::string_view(c.host) == "localhost") {
      EXPECT_EQ(tunnels.size(), tunnels_before);
    } else {
      ASSERT_EQ(tunnels.size(), tunnels_before + 1);
      EXPECT_EQ(tunnels.back(), authority);
    }
  }
}

TEST(CheckOperationType, Table) {
  EXPECT_EQ(*check_operation_type(Json{{"type", "command"}}, {"command"}), "command");
  EXPECT_EQ(*check_operation_type(Json{{"type", "file_list"}}, {"file_stat", "file_list"}), "file_list");
  EXPECT_EQ(check_operation_type(Json::object(), {"command"}).error(), "Desktop operation type is missing");
  EXPECT_EQ(check_operation_type(Json{{"type", 1}}, {"command"}).error(), "Desktop operation type is missing");
  EXPECT_EQ(check_operation_type(Json{{"type", nullptr}}, {"command"}).error(), "Desktop operation type is missing");
  EXPECT_EQ(check_operation_type(Json{{"type", "Command"}}, {"command"}).error(),
            "Desktop operation type is not allowed here");
}

TEST(ClassifyOrigin, Table) {
  const std::pair<const char*, OriginClass> cases[] = {
      {"https://app.vaxo.security/x", OriginClass::CanonicalProduction},
      {"https://app.vaxo.security:443/x", OriginClass::CanonicalProduction},
      {"https://APP.vaxo.security", OriginClass::CanonicalProduction},
      {"https://app.vaxo.security:8443/", OriginClass::OtherAllowed},
      {"http://app.vaxo.security/", OriginClass::OtherAllowed},
      {"http://localhost:3000/", OriginClass::Localhost},
      {"wss://localhost/", OriginClass::Localhost},
      {"https://staging.example/", OriginClass::OtherAllowed},
      {"about:blank", OriginClass::Unknown},
      {"not a url", OriginClass::Unknown},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(classify_origin(url), expected) << url;
  EXPECT_EQ(origin_class_name(OriginClass::CanonicalProduction), "canonical_production");
}

}  // namespace
}  // namespace vaxo
