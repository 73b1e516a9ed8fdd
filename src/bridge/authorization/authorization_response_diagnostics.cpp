/*
 * Turns the headers and status of an answer that did not approve an operation into short
 * classifications, then into versioned JSON records. The header readers share no state: each looks
 * up its own header, treats a repeated one as unusable rather than picking a value, and yields an
 * enum with at most a checked value. The challenge capture relies on the mitigation class having
 * been worked out first, and the record builders only rename and arrange what the earlier steps
 * decided.
 */
#include "bridge/authorization/authorization_response_diagnostics.hpp"

#include <chrono>

#include "bridge/authorization/authorization_send_diagnostics.hpp"
#include "support/http_date.hpp"
#include "support/json.hpp"

namespace vaxo {

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The platform's identifier: one to three region prefixes ("fra1::"), then
// five of [a-z0-9], "-", thirteen digits, "-", twelve lowercase hex digits.
bool is_platform_request_id(std::string_view v) {
  // The upper bound stops overlong input before any scanning. A match is far shorter: one prefix
  // gives 6 + 32 = 38 characters and three give 18 + 32 = 50.
  if (v.size() < 2 || v.size() > 96) return false;
  int prefixes = 0;
  while (true) {
    std::size_t sep = v.find("::");
    if (sep == std::string_view::npos) break;
    // Requiring the separator at index 4 also proves that six characters exist, so the reads of
    // v[0] to v[3] and the removal of the prefix stay in range. For "fra1::" the region is three
    // letters plus a digit from 1 to 9.
    if (sep != 4) return false;
    if (!is_lower(v[0]) || !is_lower(v[1]) || !is_lower(v[2]) || v[3] < '1' || v[3] > '9') return false;
    if (++prefixes > 3) return false;
    v.remove_prefix(6);
  }
  // The fixed length of 32 (5 + 1 + 13 + 1 + 12) must be checked before the indexed reads below,
  // which rely on it.
  if (prefixes == 0 || v.size() != 32) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    if (!is_lower(v[i]) && !is_digit(v[i])) return false;
  }
  if (v[5] != '-' || v[19] != '-') return false;
  for (std::size_t i = 6; i < 19; ++i) {
    if (!is_digit(v[i])) return false;
  }
  for (std::size_t i = 20; i < 32; ++i) {
    if (!is_digit(v[i]) && !(v[i] >= 'a' && v[i] <= 'f')) return false;
  }
  return true;
}

bool is_challenge_id_char(char c) {
  return is_lower(c) || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' || c == '_' || c == ':';
}

}  // namespace

// These names go into the JSON records, so renaming one changes what the page receives. A value
// outside the enumerators falls through to "absent".
std::string_view mitigation_class_name(MitigationClass value) {
  switch (value) {
    case MitigationClass::Absent: return "absent";
    case MitigationClass::Challenge: return "challenge";
    case MitigationClass::Deny: return "deny";
    case MitigationClass::RateLimit: return "rate_limit";
    case MitigationClass::Other: return "other";
    case MitigationClass::Unreadable: return "unreadable";
  }
  return "absent";
}

std::string_view request_id_shape_name(RequestIdShape value) {
  switch (value) {
    case RequestIdShape::Absent: return "absent";
    case RequestIdShape::Valid: return "valid";
    case RequestIdShape::Unrecognized: return "unrecognized";
    case RequestIdShape::Unreadable: return "unreadable";
  }
  return "absent";
}

std::string_view approval_outcome_name(ApprovalOutcome value) {
  switch (value) {
    case ApprovalOutcome::NotChecked: return "not_checked";
    case ApprovalOutcome::JsonError: return "json_error";
    case ApprovalOutcome::ApprovedFalse: return "approved_false";
    case ApprovalOutcome::Missing: return "missing";
    case ApprovalOutcome::InvalidType: return "invalid_type";
    case ApprovalOutcome::Approved: return "approved";
  }
  return "not_checked";
}

// Matching is exact and case-sensitive, so "Deny" gives Other, and so does an empty value because
// the byte loop has nothing to reject. A space or control byte makes the header Unreadable before
// any comparison.
MitigationClass classify_mitigation_header(const HttpHeaders& headers) {
  auto found = find_headers(headers, "x-vercel-mitigated");
  if (found.empty()) return MitigationClass::Absent;
  if (found.size() > 1) return MitigationClass::Unreadable;
  const std::string& v = found[0]->value;
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return MitigationClass::Unreadable;
  }
  if (v == "challenge") return MitigationClass::Challenge;
  if (v == "deny") return MitigationClass::Deny;
  if (v == "rate_limit") return MitigationClass::RateLimit;
  return MitigationClass::Other;
}

// Unreadable means a repeated header or bytes outside printable ASCII and tab; Unrecognized means
// clean text in another layout. The text itself is returned only for Valid, so an unexpected value
// never reaches the response record.
RequestIdReading request_id_shape(const HttpHeaders& headers) {
  auto found = find_headers(headers, "x-vercel-id");
  if (found.empty()) return {};
  if (found.size() > 1) return {RequestIdShape::Unreadable, std::nullopt};
  const std::string& v = found[0]->value;
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 || b > 0x7E) && b != '\t') return {RequestIdShape::Unreadable, std::nullopt};
  }
  if (is_platform_request_id(v)) return {RequestIdShape::Valid, v};
  return {RequestIdShape::Unrecognized, std::nullopt};
}

std::optional<std::uint64_t> wall_clock_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count would wrap to a huge number in the unsigned cast below.
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

// Gives nothing unless every condition holds, including a usable clock, because the capture time
// is a required part of the record. Once past these checks a capture is always returned, and bad
// headers only change its kinds.
std::optional<ChallengeCapture> capture_challenge_details(long status, OriginClass origin_class,
                                                          MitigationClass mitigation, const HttpHeaders& headers,
                                                          std::optional<std::uint64_t> now_unix_ms) {
  if (status != 403 || mitigation != MitigationClass::Challenge) return std::nullopt;
  if (origin_class != OriginClass::CanonicalProduction && origin_class != OriginClass::Localhost) return std::nullopt;
  if (!now_unix_ms) return std::nullopt;

  ChallengeCapture capture;
  capture.captured_at_ms = *now_unix_ms;

  auto ids = find_headers(headers, "x-vercel-id");
  if (ids.empty()) {
    capture.request_id_kind = ChallengeCapture::IdKind::Absent;
  } else {
    const std::string& v = ids[0]->value;
    // Looser than request_id_shape: up to 256 characters from a fixed set, with no layout
    // required. With repeated headers the first value is looked at but the size check makes the
    // result Invalid, and no text is stored.
    bool valid = ids.size() == 1 && !v.empty() && v.size() <= 256;
    for (char c : v) valid = valid && is_challenge_id_char(c);
    capture.request_id_kind = valid ? ChallengeCapture::IdKind::Present : ChallengeCapture::IdKind::Invalid;
    if (valid) capture.request_id = v;
  }

  using RetryKind = ChallengeCapture::RetryKind;
  auto retries = find_headers(headers, "retry-after");
  if (retries.empty()) {
    capture.retry_after_kind = RetryKind::Absent;
  } else if (retries.size() > 1) {
    capture.retry_after_kind = RetryKind::Malformed;
  } else {
    const std::string& v = retries[0]->value;
    // Nine digits at most, so the number is no larger than 999999999 and std::stoull cannot throw.
    // "120" becomes 120 seconds, while a longer run of digits is tried as a date instead.
    bool all_digits = !v.empty() && v.size() <= 9;
    for (char c : v) all_digits = all_digits && is_digit(c);
    capture.retry_after_kind = RetryKind::Malformed;
    if (all_digits) {
      capture.retry_after_kind = RetryKind::Seconds;
      capture.retry_after_value = std::stoull(v);
    } else {
      // Any of the three forms a recipient must accept (IMF-fixdate and the
      // obsolete RFC 850 and asctime ones), each exactly and naming a real moment.
      auto seconds = parse_http_date(v, static_cast<std::int64_t>(*now_unix_ms / 1000));
      // A moment before 1970 stays Malformed, since it would wrap in the unsigned cast. The parsed
      // seconds are stored as milliseconds: 1700000000 becomes 1700000000000.
      if (seconds && *seconds >= 0) {
        capture.retry_after_kind = RetryKind::HttpDate;
        capture.retry_after_value = static_cast<std::uint64_t>(*seconds) * 1000;
      }
    }
  }
  return capture;
}

std::string response_record_json(const ResponseRecord& r) {
  OrderedJson o;
  o["version"] = 1;
  o["httpStatus"] = r.http_status;
  o["approval"] = approval_outcome_name(r.approval);
  o["originClass"] = origin_class_name(r.origin_class);
  o["platform"] = kDiagnosticsPlatform;
  o["requestIdShape"] = request_id_shape_name(r.request_id.shape);
  // The key is written even without a valid identifier, as null, so the record keeps the same set
  // of keys.
  o["requestId"] = r.request_id.value ? OrderedJson(*r.request_id.value) : OrderedJson(nullptr);
  return dump_json(o);
}

std::string mitigation_record_json(MitigationClass value) {
  OrderedJson o;
  o["version"] = 1;
  o["mitigation"] = mitigation_class_name(value);
  return dump_json(o);
}

// The kind decides which other keys exist: a delay is written under "value" in seconds, a date
// under "unixMs" in milliseconds. Both come from the same field, so the kind must be set together
// with it.
std::string challenge_record_json(const ChallengeCapture& c) {
  OrderedJson o;
  o["version"] = 1;
  o["capturedAtMs"] = c.captured_at_ms;
  OrderedJson id;
  switch (c.request_id_kind) {
    case ChallengeCapture::IdKind::Present:
      id["kind"] = "present";
      id["value"] = c.request_id;
      break;
    case ChallengeCapture::IdKind::Invalid: id["kind"] = "invalid"; break;
    case ChallengeCapture::IdKind::Absent: id["kind"] = "absent"; break;
  }
  o["requestId"] = id;
  OrderedJson retry;
  switch (c.retry_after_kind) {
    case ChallengeCapture::RetryKind::Seconds:
      retry["kind"] = "seconds";
      retry["value"] = c.retry_after_value;
      break;
    case ChallengeCapture::RetryKind::HttpDate:
      retry["kind"] = "http_date";
      retry["unixMs"] = c.retry_after_value;
      break;
    case ChallengeCapture::RetryKind::Malformed: retry["kind"] = "malformed"; break;
    case ChallengeCapture::RetryKind::Absent: retry["kind"] = "absent"; break;
  }
  o["retryAfter"] = retry;
  return dump_json(o);
}

}  // namespace vaxo
