// Diagnostics records of real exchanges against the loopback server: which
// records each failure sends, to which channel, in which order, with what text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "bridge/authorization/authorization.hpp"
#include "fixtures/http_server.hpp"
#include "support/json.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::json_answer;
using test::ScriptedAnswer;

// Runs desktop authorization calls against a scripted loopback server, a refusing port or a TLS
// server, and compares the diagnostic records they send, order included. A test scripts an answer
// or picks a failing port, builds a bundle of logging channels, and hands both to the fixture's
// authorize helper. The channels append to one log; masked() then splits that log into comparable
// text and the time values it removed. Reading a log does not empty it, so most tests with several
// exchanges use a fresh log for the later ones. A script has to be set before the exchange that
// should meet it.
const std::string kDiagnosedOperationId(64, 'c');

// One log shared by every channel, so the order across channels shows.
struct RecordLog {
  // Guards entries, so a send made on another thread cannot race with the test reading them.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> entries;
  // Hands back a copy and leaves entries in place: a second call returns the earlier records
  // again, followed by any newer ones.
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

// Stands in for a real channel: it writes what it is given to the shared log under its own label,
// and reports whatever delivery result the test chose.
class LoggedChannel : public Channel {
 public:
  LoggedChannel(std::string name, std::shared_ptr<RecordLog> log, bool delivers)
      : name_(std::move(name)), log_(std::move(log)), delivers_(delivers) {}
  std::uint32_t id() const override { return 1; }
  // The record is logged before the result is returned, so a channel that reports failed delivery
  // still shows what it was offered. FailedDeliveryChangesNothing counts on that.
  bool send(std::string json_text) override {
    std::lock_guard lock(log_->mutex);
    log_->entries.emplace_back(name_, std::move(json_text));
    return delivers_;
  }

 private:
  std::string name_;
  std::shared_ptr<RecordLog> log_;
  bool delivers_;
};

// One bit per channel, so a test can ask for any mix. kAll is the sum of the ten bits, 1 + 2 + ...
// + 512 = 1023, and has to grow if a channel is added.
enum Ch : unsigned {
  kDiag = 1, kCause = 2, kIo = 4, kTransport = 8, kConnector = 16, kResponse = 32, kMitigation = 64,
  kChallenge = 128, kRead = 256, kTiming = 512, kAll = 1023,
};

// Builds the diagnostics argument from a bit mask. The two switches change the content of records
// rather than which channels exist, and delivers is the result that the channels made here report.
AuthorizationDiagnostics bundle(const std::shared_ptr<RecordLog>& log, unsigned channels, bool tcp = false,
                                bool timing_connector = false, bool delivers = true) {
  // A channel whose bit is clear stays null, which is how a caller leaves it out. The name given
  // here is the label that the expected records are compared with.
  auto make = [&](unsigned bit, const char* name) -> ChannelRef {
    if (!(channels & bit)) return nullptr;
    return std::make_shared<LoggedChannel>(name, log, delivers);
  };
  AuthorizationDiagnostics d;
  d.on_authorization_diagnostic = make(kDiag, "diag");
  d.on_authorization_cause_diagnostic = make(kCause, "cause");
  d.on_authorization_io_diagnostic = make(kIo, "io");
  d.on_authorization_transport_diagnostic = make(kTransport, "transport");
  d.on_authorization_connector_diagnostic = make(kConnector, "connector");
  d.on_authorization_response_diagnostic = make(kResponse, "response");
  d.on_authorization_mitigation_diagnostic = make(kMitigation, "mitigation");
  d.on_authorization_challenge_diagnostic = make(kChallenge, "challenge");
  d.on_authorization_response_read_diagnostic = make(kRead, "read");
  d.on_authorization_response_read_timing_diagnostic = make(kTiming, "timing");
  d.include_connector_tcp_progress = tcp;
  d.include_response_read_timing_connector = timing_connector;
  return d;
}

// Time values vary from run to run: each is checked against a range, then set
// to 0 so the rest of the record compares exactly.
void mask_times(OrderedJson& value, std::vector<std::uint64_t>& seen) {
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it->is_object()) {
      mask_times(*it, seen);
    } else if ((it.key() == "elapsedMs" || it.key() == "headersElapsedMs" || it.key() == "readElapsedMs" ||
                it.key() == "capturedAtMs") &&
               it->is_number_unsigned()) {
      seen.push_back(it->get<std::uint64_t>());
      *it = 0;
    }
  }
}

// The times of all records lie in one flat list, in record order and then member order; nothing
// marks which record a time came from.
struct Masked {
  std::vector<std::pair<std::string, std::string>> records;
  std::vector<std::uint64_t> times;
};

// Parses with member order kept and dumps again, so a changed member order still shows as a
// difference. Text that is not JSON fails the test and is skipped, which also leaves the record
// list one short.
Masked masked(const std::vector<std::pair<std::string, std::string>>& entries) {
  Masked out;
  for (const auto& [name, text] : entries) {
    auto parsed = parse_json_ordered(text);
    EXPECT_TRUE(parsed.ok()) << text;
    if (!parsed) continue;
    mask_times(*parsed, out.times);
    out.records.emplace_back(name, dump_json(*parsed));
  }
  return out;
}

using Records = std::vector<std::pair<std::string, std::string>>;

class Diagnostics : public ::testing::Test {
 protected:
  // Clears a value inherited from the environment, so the outcome does not depend on the shell
  // that started the tests.
  void SetUp() override { unsetenv("VAXO_ALLOWED_HOSTS"); }

  // The bundle goes in by address. A temporary written in the argument list lives until the whole
  // calling expression ends, which covers the call itself.
  Result<Json> authorize(const std::string& page, const AuthorizationDiagnostics& d,
                         std::chrono::milliseconds timeout = 5s) {
    AuthorizationOptions options;
    options.timeout = timeout;
    FixedCallingWindow window("main", page);
    return authorize_desktop_operation(window, kDiagnosedOperationId, Json{{"type", "command"}}, {}, &d, options);
  }
  // Uses the name localhost rather than a numeric address; the expected records carry originClass
  // localhost.
  std::string page() const { return server.origin("localhost") + "/app"; }

  HttpServer server;
  // The test framework builds a new fixture for each test, so this log starts empty, but exchanges
  // within one test share it unless the test makes another.
  std::shared_ptr<RecordLog> log = std::make_shared<RecordLog>();
};

// kAll asks for ten channels and four get a record: the io channel stays silent, and so do those
// that describe a response. With the TCP switch on, the connector record is version 2 and carries
// tcpProgress.
TEST_F(Diagnostics, RefusedConnectionSendsTransportSideRecordsInOrder) {
  test::RefusingPort port;
  auto result = authorize("http://localhost:" + std::to_string(port.port()) + "/", bundle(log, kAll, true));
  EXPECT_EQ(result.error(), "Desktop operation authorization unavailable");
  auto m = masked(log->take());
  const Records expected = {
      {"diag", R"({"version":1,"timeout":false,"connect":true,"request":true,"elapsedMs":0,"originClass":"localhost","platform":"linux"})"},
      {"cause", R"({"version":1,"ioKind":"other","sourceDepth":2,"sourceChainTruncated":false})"},
      {"transport", R"({"version":1,"ioKindDetail":"connection_refused","nativeTlsSource":false,"sourceDepth":2,"sourceChainTruncated":false})"},
      {"connector", R"({"version":2,"phase":"failed","attempts":1,"elapsedMs":0,"tcpProgress":"tcp_attempt_observed"})"},
  };
  EXPECT_EQ(m.records, expected);
  // Two times were taken out, from diag and connector. Both must stay below the 5 s default limit,
  // since a refused port should fail long before it.
  for (auto t : m.times) EXPECT_LT(t, 5000u);
}

TEST_F(Diagnostics, OnlyTheChannelsAskedForReceiveRecords) {
  test::RefusingPort port;
  authorize("http://localhost:" + std::to_string(port.port()) + "/", bundle(log, kCause)).error();
  EXPECT_EQ(masked(log->take()).records,
            (Records{{"cause", R"({"version":1,"ioKind":"other","sourceDepth":2,"sourceChainTruncated":false})"}}));

  // A refused answer sends nothing to the transport-side channels.
  auto other = std::make_shared<RecordLog>();
  server.script(json_answer(403, "{}"));
  EXPECT_EQ(authorize(page(), bundle(other, kDiag | kCause | kIo | kTransport | kConnector | kRead)).error(),
            "Desktop operation was not authorized");
  // The server did answer here, so there is no transport failure to describe, although the caller
  // is refused just the same.
  EXPECT_TRUE(other->take().empty());
}

// The connection is up before the wait begins, so the records say timeout true, connect false and
// phase connected. That tells a silent server from one that could not be reached.
TEST_F(Diagnostics, TimeoutBeforeTheHeaders) {
  ScriptedAnswer late = json_answer(200, R"({"approved":true})");
  // Far longer than the 300 ms limit passed below, so the limit ends the exchange and not the
  // answer.
  late.delay_before_headers = 5s;
  server.script(late);
  EXPECT_EQ(authorize(page(), bundle(log, kAll, true), 300ms).error(), "Desktop operation authorization unavailable");
  auto m = masked(log->take());
  const Records expected = {
      {"diag", R"({"version":1,"timeout":true,"connect":false,"request":true,"elapsedMs":0,"originClass":"localhost","platform":"linux"})"},
      {"cause", R"({"version":1,"ioKind":"not_exposed","sourceDepth":1,"sourceChainTruncated":false})"},
      {"transport", R"({"version":1,"ioKindDetail":"not_exposed","nativeTlsSource":false,"sourceDepth":1,"sourceChainTruncated":false})"},
      {"connector", R"({"version":2,"phase":"connected","attempts":1,"elapsedMs":0,"tcpProgress":"tcp_connected"})"},
  };
  EXPECT_EQ(m.records, expected);
  // The first time is diag's and the second is connector's. The size check also guards the
  // indexing below.
  ASSERT_EQ(m.times.size(), 2u);
  // The 300 ms bound, in whole milliseconds by the client's own clock, which
  // can fire a hair before ours has counted the last millisecond.
  EXPECT_GE(m.times[0], 295u);
  EXPECT_LT(m.times[0], 3000u);
}

// The 200 status arrives and the body then stops short, so the limit runs out while the body is
// read. The caller gets the invalid-response error rather than the unavailable one, and the
// records come from the response side.
TEST_F(Diagnostics, StalledBodySendsResponseReadAndTimingRecords) {
  ScriptedAnswer stalled = json_answer(200, R"({"approved":true})");
  stalled.stall_after = 3;
  server.script(stalled);
  EXPECT_EQ(authorize(page(), bundle(log, kAll, true, true), 400ms).error(), "Invalid Desktop authorization response");
  auto m = masked(log->take());
  const Records expected = {
      {"response", R"({"version":1,"httpStatus":200,"approval":"json_error","originClass":"localhost","platform":"linux","requestIdShape":"absent","requestId":null})"},
      {"mitigation", R"({"version":1,"mitigation":"absent"})"},
      {"read", R"({"version":1,"kind":"timeout","sourceDepth":1,"sourceChainTruncated":false})"},
      {"timing", R"({"version":1,"headersElapsedMs":0,"readElapsedMs":0,"connector":{"version":1,"phase":"connected","attempts":1,"elapsedMs":0}})"},
  };
  EXPECT_EQ(m.records, expected);
  ASSERT_EQ(m.times.size(), 3u);  // headers, read, connector
  // Connecting ends before the headers can arrive, so its time cannot exceed theirs.
  EXPECT_LE(m.times[2], m.times[0]);
  // The two spans follow each other and together make up the 400 ms limit. The bound of 390 leaves
  // room for rounding: 5 + 394 = 399 would pass.
  EXPECT_GE(m.times[0] + m.times[1], 390u);
  EXPECT_LT(m.times[0] + m.times[1], 3000u);

  // Without the response channel there is no timing record, though its channel was passed.
  auto other = std::make_shared<RecordLog>();
  server.script(stalled);
  // kAll without the response bit is 1023 - 32 = 991, which still holds the timing bit.
  EXPECT_EQ(authorize(page(), bundle(other, kAll & ~kResponse, false, true), 300ms).error(),
            "Invalid Desktop authorization response");
  EXPECT_EQ(masked(other->take()).records,
            (Records{{"mitigation", R"({"version":1,"mitigation":"absent"})"},
                     {"read", R"({"version":1,"kind":"timeout","sourceDepth":1,"sourceChainTruncated":false})"}}));

  // Without the timing-connector switch the timing record has no connector member.
  auto plain = std::make_shared<RecordLog>();
  server.script(stalled);
  authorize(page(), bundle(plain, kResponse | kRead | kTiming | kConnector), 300ms).error();
  auto p = masked(plain->take());
  // Four channels were passed, but connector gets nothing because the connection itself did not
  // fail. That makes timing the third record, at index 2.
  ASSERT_EQ(p.records.size(), 3u);
  EXPECT_EQ(p.records[2], (std::pair<std::string, std::string>{
                              "timing", R"({"version":1,"headersElapsedMs":0,"readElapsedMs":0})"}));
}

// The response record reads json_error in all three cases; only the read record tells them apart.
// A stray brace is a syntax error, while text that ends inside a literal, or is empty, counts as
// an early end. kAll includes the timing channel, yet no timing record is expected when the body
// arrives whole.
TEST_F(Diagnostics, MalformedBodiesNameTheJsonFailure) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"approved":})", R"({"version":1,"kind":"json_syntax","sourceDepth":1,"sourceChainTruncated":false})"},
      {R"({"approved":tr)", R"({"version":1,"kind":"json_eof","sourceDepth":1,"sourceChainTruncated":false})"},
      {"", R"({"version":1,"kind":"json_eof","sourceDepth":1,"sourceChainTruncated":false})"},
  };
  for (const auto& [body, read] : cases) {
    auto l = std::make_shared<RecordLog>();
    server.script(json_answer(200, body));
    EXPECT_EQ(authorize(page(), bundle(l, kAll)).error(), "Invalid Desktop authorization response");
    const Records expected = {
        {"response", R"({"version":1,"httpStatus":200,"approval":"json_error","originClass":"localhost","platform":"linux","requestIdShape":"absent","requestId":null})"},
        {"mitigation", R"({"version":1,"mitigation":"absent"})"},
        {"read", read},
    };
    EXPECT_EQ(masked(l->take()).records, expected) << body;
  }
}

// The two records judge the same identifier differently. Its upper-case AB makes it unrecognized
// and null in the response record, while the challenge record keeps the value, with the blanks
// around it trimmed.
TEST_F(Diagnostics, ChallengeWithOddAndRepeatedHeaders) {
  ScriptedAnswer challenge;
  // Written out as raw text so that the spacing, letter case and repeated header reach the client
  // as they stand. 0007 and 5 would each be a usable delay alone; sent together they make
  // retryAfter malformed.
  challenge.raw_head =
      "HTTP/1.1 403 Forbidden\r\n"
      "x-vercel-mitigated: challenge\r\n"
      "X-Vercel-Id: \t fra1::abcde-1234567890123-0123456789AB  \r\n"
      "Retry-After: 0007\r\n"
      "retry-after: 5\r\n"
      "Content-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  server.script(challenge);
  EXPECT_EQ(authorize(page(), bundle(log, kAll, true, true)).error(), "Desktop operation was not authorized");
  auto m = masked(log->take());
  const Records expected = {
      {"response", R"({"version":1,"httpStatus":403,"approval":"not_checked","originClass":"localhost","platform":"linux","requestIdShape":"unrecognized","requestId":null})"},
      {"mitigation", R"({"version":1,"mitigation":"challenge"})"},
      {"challenge", R"({"version":1,"capturedAtMs":0,"requestId":{"kind":"present","value":"fra1::abcde-1234567890123-0123456789AB"},"retryAfter":{"kind":"malformed"}})"},
  };
  EXPECT_EQ(m.records, expected);
  ASSERT_EQ(m.times.size(), 1u);
  // capturedAtMs is a wall-clock moment in Unix milliseconds. An elapsed time, or a clock value
  // left in seconds, would fall far below this bound.
  EXPECT_GT(m.times[0], 1600000000000u);

  // Repeated mitigation headers are unreadable, so there is no challenge.
  auto other = std::make_shared<RecordLog>();
  ScriptedAnswer repeated = json_answer(403, "");
  // Both copies say deny and differ only in the case of the name, so it is the repetition that
  // counts and not a conflict. The request identifier in the same answer is still read as valid.
  repeated.headers = {{"x-vercel-mitigated", "deny"}, {"X-Vercel-Mitigated", "deny"},
                      {"x-vercel-id", "fra1::iad1::abcde-1234567890123-0123456789ab"}};
  server.script(repeated);
  authorize(page(), bundle(other, kAll)).error();
  EXPECT_EQ(masked(other->take()).records,
            (Records{{"response", R"({"version":1,"httpStatus":403,"approval":"not_checked","originClass":"localhost","platform":"linux","requestIdShape":"valid","requestId":"fra1::iad1::abcde-1234567890123-0123456789ab"})"},
                     {"mitigation", R"({"version":1,"mitigation":"unreadable"})"}}));
}

// The caller sees one error for all four answers, and the approval member tells them apart. In the
// last row the body does approve, but status 500 means it is not consulted.
TEST_F(Diagnostics, RefusedJudgementsAreNamed) {
  const std::pair<ScriptedAnswer, const char*> cases[] = {
      {json_answer(200, R"({"approved":false})"), "approved_false"},
      {json_answer(200, R"({"approved":"true"})"), "invalid_type"},
      {json_answer(200, "[]"), "missing"},
      {json_answer(500, R"({"approved":true})"), "not_checked"},
  };
  for (const auto& [answer, approval] : cases) {
    auto l = std::make_shared<RecordLog>();
    server.script(answer);
    EXPECT_EQ(authorize(page(), bundle(l, kResponse)).error(), "Desktop operation was not authorized");
    EXPECT_EQ(masked(l->take()).records,
              (Records{{"response", R"({"version":1,"httpStatus":)" + std::to_string(answer.status) +
                                        R"(,"approval":")" + approval +
                                        R"(","originClass":"localhost","platform":"linux","requestIdShape":"absent","requestId":null})"}}));
  }
}

TEST_F(Diagnostics, NothingForApprovalOrAStatusBeyond599) {
  // Nothing was scripted, so this relies on the server's default answer being an approval.
  EXPECT_TRUE(authorize(page(), bundle(log, kAll, true, true)).ok());
  server.script(json_answer(600, "{}"));
  EXPECT_EQ(authorize(page(), bundle(log, kAll, true, true)).error(), "Desktop operation was not authorized");
  // One check covers both exchanges, because they wrote to the same log.
  EXPECT_TRUE(log->take().empty());
}

// The channels report failure for what they are sent. The error must match the one from a refused
// port with working channels, and a failed send must not stop the records after it.
TEST_F(Diagnostics, FailedDeliveryChangesNothing) {
  test::RefusingPort port;
  auto result = authorize("http://localhost:" + std::to_string(port.port()) + "/", bundle(log, kAll, true, false, false));
  EXPECT_EQ(result.error(), "Desktop operation authorization unavailable");
  EXPECT_EQ(log->take().size(), 4u);  // every record was still offered
}

// TCP connects and the handshake then fails, so tcpProgress is tcp_connected while the phase is
// failed and connect is true. The transport record sets nativeTlsSource and counts a source depth
// of 3, against 2 in the cause record.
TEST_F(Diagnostics, UntrustedCertificateIsATlsFailureAfterTcp) {
  test::TlsServer tls;
  // Without a running server the port would mean nothing, and the test could fail for the wrong
  // reason.
  ASSERT_TRUE(tls.started());
  // The refusal comes from the handshake, not the clock: a long limit keeps a
  // busy machine's slow handshake from turning it into a timeout.
  auto result = authorize("https://localhost:" + std::to_string(tls.port()) + "/", bundle(log, kAll, true), 60s);
  EXPECT_EQ(result.error(), "Desktop operation authorization unavailable");
  const Records expected = {
      {"diag", R"({"version":1,"timeout":false,"connect":true,"request":true,"elapsedMs":0,"originClass":"localhost","platform":"linux"})"},
      {"cause", R"({"version":1,"ioKind":"other","sourceDepth":2,"sourceChainTruncated":false})"},
      {"transport", R"({"version":1,"ioKindDetail":"other","nativeTlsSource":true,"sourceDepth":3,"sourceChainTruncated":false})"},
      {"connector", R"({"version":2,"phase":"failed","attempts":1,"elapsedMs":0,"tcpProgress":"tcp_connected"})"},
  };
  EXPECT_EQ(masked(log->take()).records, expected);
}

}  // namespace
}  // namespace vaxo
