#pragma once
// Records that describe an answer that came back but did not approve the
// operation: the response record (status, how the answer was judged, the
// hosting platform's request identifier), the mitigation record (whether the
// platform in front of the backend blocked, challenged or rate-limited the
// request) and, for a challenge on the service's own origins, the challenge
// record a page needs to recover from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/authorization/approval.hpp"
#include "bridge/authorization/http_exchange.hpp"
#include "bridge/authorization/origin_class.hpp"

namespace vaxo {

enum class MitigationClass { Absent, Challenge, Deny, RateLimit, Other, Unreadable };
enum class RequestIdShape { Absent, Valid, Unrecognized, Unreadable };

std::string_view mitigation_class_name(MitigationClass value);
std::string_view request_id_shape_name(RequestIdShape value);
std::string_view approval_outcome_name(ApprovalOutcome value);

// From "x-vercel-mitigated".
MitigationClass classify_mitigation_header(const HttpHeaders& headers);

struct RequestIdReading {
  RequestIdShape shape = RequestIdShape::Absent;
  std::optional<std::string> value;  // only when valid
};
// From "x-vercel-id".
RequestIdReading request_id_shape(const HttpHeaders& headers);

struct ChallengeCapture {
  std::uint64_t captured_at_ms = 0;
  enum class IdKind { Present, Invalid, Absent } request_id_kind = IdKind::Absent;
  std::string request_id;  // when present
  enum class RetryKind { Seconds, HttpDate, Malformed, Absent } retry_after_kind = RetryKind::Absent;
  std::uint64_t retry_after_value = 0;  // seconds, or Unix milliseconds for an HTTP date
};

// Only for status 403, the mitigation "challenge" and a page on the service's
// own origin or on localhost; `now_unix_ms` is the wall clock (none before 1970).
std::optional<ChallengeCapture> capture_challenge_details(long status, OriginClass origin_class,
                                                          MitigationClass mitigation, const HttpHeaders& headers,
                                                          std::optional<std::uint64_t> now_unix_ms);
// The wall clock in whole milliseconds since 1970, none when it reads earlier.
std::optional<std::uint64_t> wall_clock_unix_ms();

struct ResponseRecord {
  long http_status = 0;
  ApprovalOutcome approval = ApprovalOutcome::NotChecked;
  OriginClass origin_class = OriginClass::Unknown;
  RequestIdReading request_id;
};

std::string response_record_json(const ResponseRecord& record);
std::string mitigation_record_json(MitigationClass value);
std::string challenge_record_json(const ChallengeCapture& capture);

}  // namespace vaxo
