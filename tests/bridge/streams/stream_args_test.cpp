/*
 * Checks how the JSON arguments of a stream command become a StreamCommandArgs. A fixture supplies
 * the lifecycle, the calling window and a resolver that turns channel ids into channels, and each
 * test alters a valid argument object before decoding it. Required arguments must fail with an
 * exact error text, while unusable optional ones are dropped without failing the call. The decoded
 * result also carries the lifecycle's page generation, which the lifecycle later uses to refuse a
 * command whose page was replaced.
 */
#include "bridge/streams/stream_args.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vaxo {
namespace {

// Carries only an id, which is what the tests compare to tell channels apart. send() drops its
// text and reports success.
class CallingPageChannel : public Channel {
 public:
  explicit CallingPageChannel(std::uint32_t id) : id_(id) {}
  std::uint32_t id() const override { return id_; }
  bool send(std::string) override { return true; }

 private:
  std::uint32_t id_;
};

// A well-formed reference to this id gets past parsing and fails only at lookup, which separates
// "not available" from a malformed reference.
constexpr std::uint32_t kUnavailableChannel = 404;

// Every id resolves to a channel of the calling page, except 404.
ChannelRef resolve(std::uint32_t id) {
  // Null is how the resolver reports that the page has no such channel.
  if (id == kUnavailableChannel) return nullptr;
  return std::make_shared<CallingPageChannel>(id);
}

// Gives 0 for a null channel, so a missing channel shows up as a failed comparison instead of a
// crash. The ids expected through this helper are 7 and 100 upwards, so 0 cannot match by
// accident.
std::uint32_t id_of(const ChannelRef& channel) { return channel ? channel->id() : 0; }

class StreamArgsTest : public testing::Test {
 protected:
  // Goes through the real decoder with the fixture's lifecycle and window, so a test varies
  // nothing but the arguments.
  Result<StreamCommandArgs> decode(const Json& arguments) {
    return execute_authorized_stream_command_args(lifecycle, window, arguments, resolve);
  }

  // The smallest object that decodes: the three required arguments and no optional ones. Each call
  // builds a fresh object, so callers may change theirs freely.
  static Json valid() {
    return Json{{"authorizationId", "ab"}, {"message", {{"type", "command"}}}, {"onEvent", "__CHANNEL__:7"}};
  }

  // Must stay declared before lifecycle, which is constructed from it: members are initialized in
  // declaration order and destroyed in reverse.
  DesktopUpdateGate gate;
  std::shared_ptr<StreamLifecycle> lifecycle = std::make_shared<StreamLifecycle>(gate);
  CallingWindowRef window = std::make_shared<FixedCallingWindow>("main", "https://app.example/");
};

TEST(ChannelReference, OnlyThePrefixAndAnUnsigned32BitIdQualify) {
  // The number may have one plus sign and leading zeros, but no minus, spaces or hex prefix.
  // 4294967295 is the largest 32-bit value and one more is refused, not wrapped to 0. The
  // twenty-digit case would overflow even a 64-bit integer. A bare JSON number is no reference.
  const std::pair<Json, std::optional<std::uint32_t>> cases[] = {
      {"__CHANNEL__:7", 7},
      {"__CHANNEL__:+7", 7},
      {"__CHANNEL__:007", 7},
      {"__CHANNEL__:0", 0},
      {"__CHANNEL__:4294967295", 4294967295u},
      {"__CHANNEL__:4294967296", std::nullopt},
      {"__CHANNEL__:99999999999999999999", std::nullopt},
      {"__CHANNEL__:", std::nullopt},
      {"__CHANNEL__:+", std::nullopt},
      {"__CHANNEL__:-1", std::nullopt},
      {"__CHANNEL__:++7", std::nullopt},
      {"__CHANNEL__: 7", std::nullopt},
      {"__CHANNEL__:7 ", std::nullopt},
      {"__CHANNEL__:0x7", std::nullopt},
      {"__channel__:7", std::nullopt},
      {"7", std::nullopt},
      {7, std::nullopt},
      {nullptr, std::nullopt},
      {Json{{"id", 7}}, std::nullopt},
  };
  for (const auto& [value, id] : cases) EXPECT_EQ(parse_channel_reference(value), id) << value.dump();
}

TEST_F(StreamArgsTest, ErrorTable) {
  const std::string cmd = "execute_authorized_stream_command";
  // Removes the key entirely, which must be reported as missing; a key present with null is
  // reported as a wrong type instead.
  auto without = [](const char* key) {
    Json j = valid();
    j.erase(key);
    return j;
  };
  auto with = [](const char* key, Json value) {
    Json j = valid();
    j[key] = std::move(value);
    return j;
  };
  // Arguments are checked in the order authorizationId, message, onEvent. Input that is no object
  // at all is therefore reported against authorizationId. For onEvent, a non-string names the type
  // found, a malformed string names the expected form, and an unresolved id names the id.
  const std::pair<Json, std::string> cases[] = {
      {Json::array(), "Invalid argument \"authorizationId\" for command " + cmd + ": the arguments are not a JSON object"},
      {"raw bytes", "Invalid argument \"authorizationId\" for command " + cmd + ": the arguments are not a JSON object"},
      {without("authorizationId"), "Command " + cmd + " is missing the required argument \"authorizationId\""},
      {with("authorizationId", 5),
       "Invalid argument \"authorizationId\" for command " + cmd + ": expected a string, found integer"},
      {with("authorizationId", nullptr),
       "Invalid argument \"authorizationId\" for command " + cmd + ": expected a string, found null"},
      {without("message"), "Command " + cmd + " is missing the required argument \"message\""},
      {without("onEvent"), "Command " + cmd + " is missing the required argument \"onEvent\""},
      {with("onEvent", "7"),
       "Invalid argument \"onEvent\" for command " + cmd + ": expected a channel reference \"__CHANNEL__:<id>\""},
      {with("onEvent", "__CHANNEL__:4294967296"),
       "Invalid argument \"onEvent\" for command " + cmd + ": expected a channel reference \"__CHANNEL__:<id>\""},
      {with("onEvent", 7),
       "Invalid argument \"onEvent\" for command " + cmd + ": expected a channel reference, found integer"},
      {with("onEvent", nullptr),
       "Invalid argument \"onEvent\" for command " + cmd + ": expected a channel reference, found null"},
      {with("onEvent", "__CHANNEL__:404"),
       "Invalid argument \"onEvent\" for command " + cmd + ": channel 404 is not available"},
      // The first failing argument in order decides.
      {Json{{"authorizationId", 1}, {"onEvent", 2}},
       "Invalid argument \"authorizationId\" for command " + cmd + ": expected a string, found integer"},
      {Json{{"authorizationId", "x"}, {"onEvent", 2}},
       "Command " + cmd + " is missing the required argument \"message\""},
  };
  for (const auto& [arguments, error] : cases) {
    auto decoded = decode(arguments);
    // Stops here if decoding succeeded, since there would be no error to read below.
    ASSERT_FALSE(decoded.ok()) << arguments.dump();
    EXPECT_EQ(decoded.error(), error) << arguments.dump();
  }

  // The arguments are valid, so the missing lifecycle is the only thing that can fail.
  auto unmanaged = execute_authorized_stream_command_args(nullptr, window, valid(), resolve);
  ASSERT_FALSE(unmanaged.ok());
  EXPECT_EQ(unmanaged.error(), "State \"state\" of command " + cmd + " is not managed");
}

TEST_F(StreamArgsTest, ValidCallDecodes) {
  (void)lifecycle->begin_page_generation(StopReason::DocumentInvalidation);
  (void)lifecycle->begin_page_generation(StopReason::DocumentInvalidation);
  // The two page generations begun above make the expected value 2, which a field left at its
  // default or a decoder that ignores the lifecycle would not give.
  Json arguments = valid();
  arguments["message"] = nullptr;  // any JSON value; authorization checks its form
  arguments["unrelated"] = "ignored";
  auto decoded = decode(arguments);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->page_generation, 2u);
  EXPECT_EQ(decoded->lifecycle, lifecycle);
  // Compares shared pointers: the result must refer to the caller's own window, not to an equal
  // copy.
  EXPECT_EQ(decoded->window, window);
  EXPECT_EQ(decoded->authorization_id, "ab");
  EXPECT_TRUE(decoded->message.is_null());
  EXPECT_EQ(id_of(decoded->on_event), 7u);
  // Optional arguments that were not sent leave a null channel and a false flag.
  EXPECT_EQ(decoded->diagnostics.on_authorization_diagnostic, nullptr);
  EXPECT_FALSE(decoded->fence_flags.include_origin);
}

// The generation is fixed when the arguments are decoded. A page change between decoding and
// admission must leave the command with the older number, so that admission refuses it.
TEST_F(StreamArgsTest, PageGenerationIsTheOneAtDecodeTime) {
  auto decoded = decode(valid());
  ASSERT_TRUE(decoded.ok());
  (void)lifecycle->begin_page_generation(StopReason::DocumentInvalidation);
  // The callback would start the process. Reaching it fails the test, because the generation must
  // be checked before anything is spawned.
  auto admission = lifecycle->admit_stream_command("c", decoded->page_generation, [] {
    ADD_FAILURE() << "a command of a replaced page must not spawn";
    return StreamSpawnResult::started();
  });
  EXPECT_EQ(admission.refusal, kStreamPageReplacedText);
}

TEST_F(StreamArgsTest, EachDiagnosticsChannelLandsInItsOwnField) {
  using D = AuthorizationDiagnostics;
  // Pairs each argument name with a pointer to the member it must fill, so one loop can set and
  // check them all.
  const std::pair<const char*, ChannelRef D::*> keys[] = {
      {"onAuthorizationDiagnostic", &D::on_authorization_diagnostic},
      {"onAuthorizationCauseDiagnostic", &D::on_authorization_cause_diagnostic},
      {"onAuthorizationResponseDiagnostic", &D::on_authorization_response_diagnostic},
      {"onAuthorizationMitigationDiagnostic", &D::on_authorization_mitigation_diagnostic},
      {"onAuthorizationChallengeDiagnostic", &D::on_authorization_challenge_diagnostic},
      {"onAuthorizationTransportDiagnostic", &D::on_authorization_transport_diagnostic},
      {"onAuthorizationIoDiagnostic", &D::on_authorization_io_diagnostic},
      {"onAuthorizationConnectorDiagnostic", &D::on_authorization_connector_diagnostic},
      {"onAuthorizationResponseReadDiagnostic", &D::on_authorization_response_read_diagnostic},
      {"onAuthorizationResponseReadTimingDiagnostic", &D::on_authorization_response_read_timing_diagnostic},
  };
  Json arguments = valid();
  std::uint32_t id = 100;
  // Each key gets its own id, 100 to 109, so two swapped fields would show as wrong ids rather
  // than pass unnoticed.
  for (const auto& [key, field] : keys) arguments[key] = "__CHANNEL__:" + std::to_string(id++);
  auto decoded = decode(arguments);
  ASSERT_TRUE(decoded.ok());
  // Restarts the count so that the second walk over keys expects the same ids in the same order.
  id = 100;
  for (const auto& [key, field] : keys) EXPECT_EQ(id_of(decoded->diagnostics.*field), id++) << key;

  // Unusable values count as absent and never fail the call.
  for (Json unusable : {Json("7"), Json(7), Json(nullptr), Json(true), Json("__CHANNEL__:x"),
                        Json("__CHANNEL__:404"), Json::object()}) {
    Json a = valid();
    // All optional channels are made unusable at once while onEvent stays valid. The same 404
    // reference in onEvent would fail the call.
    for (const auto& [key, field] : keys) a[key] = unusable;
    auto d = decode(a);
    ASSERT_TRUE(d.ok()) << unusable.dump();
    for (const auto& [key, field] : keys) EXPECT_EQ(d->diagnostics.*field, nullptr) << key << unusable.dump();
  }
}

TEST_F(StreamArgsTest, FlagsAreSetOnlyByJsonTrue) {
  // Exactly one of the two member pointers is set in each entry, because the flags are spread over
  // two structs; the other is null.
  struct Flag {
    const char* key;
    bool StreamFenceFlags::*fence;
    bool AuthorizationDiagnostics::*diagnostics;
  };
  const Flag flags[] = {
      {"includeResponseReadTimingConnector", nullptr,
       &AuthorizationDiagnostics::include_response_read_timing_connector},
      {"includeConnectorTcpProgress", nullptr, &AuthorizationDiagnostics::include_connector_tcp_progress},
      {"includeStreamFenceOrigin", &StreamFenceFlags::include_origin, nullptr},
      {"includeStreamFenceCleanup", &StreamFenceFlags::include_cleanup, nullptr},
      {"includeStreamFenceWindowsTaskkill", &StreamFenceFlags::include_windows_taskkill, nullptr},
      {"includeStreamFenceWindowsTaskkillRootReport", &StreamFenceFlags::include_windows_taskkill_root_report,
       nullptr},
      {"includeStreamFenceCancelWaitOwnerPhase", &StreamFenceFlags::include_cancel_wait_owner_phase, nullptr},
      {"includeStreamFenceStopRequestSource", &StreamFenceFlags::include_stop_request_source, nullptr},
      {"includeStreamFenceDarwinStop", &StreamFenceFlags::include_darwin_stop, nullptr},
      {"includeStreamFenceWindowsLeaderWait", &StreamFenceFlags::include_windows_leader_wait, nullptr},
  };
  auto value_of = [](const StreamCommandArgs& a, const Flag& f) {
    // Tests fence for null first, since reading through a null member pointer is undefined. A new
    // entry in flags must therefore fill one of the two.
    return f.fence ? a.fence_flags.*f.fence : a.diagnostics.*f.diagnostics;
  };
  // Turns on one flag at a time and then reads all of them, which catches a name wired to the
  // wrong field as well as one that is ignored.
  for (const Flag& set : flags) {
    Json arguments = valid();
    arguments[set.key] = true;
    auto decoded = decode(arguments);
    ASSERT_TRUE(decoded.ok());
    // Comparing addresses works because both loops take references into the same array; a loop by
    // value would compare copies and never match.
    for (const Flag& f : flags) EXPECT_EQ(value_of(*decoded, f), &f == &set) << set.key << " -> " << f.key;
  }
  // Values that are truthy in other languages, such as 1 or "true", must leave the flag off, and
  // they must not fail the call either.
  for (Json not_true : {Json("true"), Json(1), Json(nullptr), Json(false), Json::array({true})}) {
    Json arguments = valid();
    for (const Flag& f : flags) arguments[f.key] = not_true;
    auto decoded = decode(arguments);
    ASSERT_TRUE(decoded.ok());
    for (const Flag& f : flags) EXPECT_FALSE(value_of(*decoded, f)) << f.key << " " << not_true.dump();
  }
}

}  // namespace
}  // namespace vaxo
