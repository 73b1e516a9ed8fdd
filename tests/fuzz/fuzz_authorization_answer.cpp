// The backend's answer to an authorization request: header lines, a blank
// line, then the body. Judging the body and reading the diagnostics headers
// (the mitigation, the request id, retry-after as seconds or an HTTP date)
// never crashes, and every record written from them is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "bridge/authorization/approval.hpp"
#include "bridge/authorization/authorization.hpp"
#include "bridge/authorization/authorization_response_diagnostics.hpp"
#include "bridge/authorization/authorization_send_diagnostics.hpp"
#include "bridge/authorization/http_exchange.hpp"
#include "bridge/authorization/origin_class.hpp"
#include "support/json.hpp"

namespace {

// Returns a view into the same buffer, with no copy. The carriage return is stripped only at the
// end, where a CRLF line leaves it: " 120\r" becomes "120".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Aborting is what makes the fuzzer record the input as a failure.
void must_be_json(const std::string& record) {
  if (!vaxo::parse_json(record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view head = input;
  std::string_view body;
  // For "a: 1\n\n{}" the break is at 4, so the head is "a: 1" and the body starts at 6. Without a
  // break the whole input is headers and the body stays empty.
  if (auto blank = input.find("\n\n"); blank != std::string_view::npos) {
    head = input.substr(0, blank);
    body = input.substr(blank + 2);
  }
  vaxo::HttpHeaders headers;
  while (!head.empty()) {
    auto end = head.find('\n');
    std::string_view line = head.substr(0, end);
    // The last line may have no newline. Then head must be emptied explicitly, since npos + 1
    // wraps to 0 and the loop would read the same line forever.
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }

  // This value stands when the body does not parse. Once it has parsed, neither JsonError nor
  // NotChecked is an acceptable verdict.
  vaxo::ApprovalOutcome outcome = vaxo::ApprovalOutcome::JsonError;
  if (auto document = vaxo::parse_json(body)) {
    outcome = vaxo::approval_outcome(*document);
    if (outcome == vaxo::ApprovalOutcome::JsonError || outcome == vaxo::ApprovalOutcome::NotChecked) std::abort();
  } else {
    (void)vaxo::classify_json_failure(body);
  }

  auto mitigation = vaxo::classify_mitigation_header(headers);
  auto request_id = vaxo::request_id_shape(headers);
  // An id may be carried on into the record only when its shape was judged valid.
  if (request_id.value && request_id.shape != vaxo::RequestIdShape::Valid) std::abort();
  must_be_json(vaxo::response_record_json({403, outcome, vaxo::OriginClass::CanonicalProduction, request_id}));
  must_be_json(vaxo::mitigation_record_json(mitigation));

  for (auto origin : {vaxo::OriginClass::CanonicalProduction, vaxo::OriginClass::Localhost,
                      vaxo::OriginClass::OtherAllowed}) {
    // No clock, and both ends of its range, where arithmetic between the current time and a retry
    // date is most likely to wrap.
    for (std::optional<std::uint64_t> now : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
                                             std::optional<std::uint64_t>(UINT64_MAX)}) {
      // An empty capture is an accepted result; only a capture that exists has to serialize as
      // JSON.
      auto capture = vaxo::capture_challenge_details(403, origin, vaxo::MitigationClass::Challenge, headers, now);
      if (capture) must_be_json(vaxo::challenge_record_json(*capture));
    }
  }
  return 0;
}
