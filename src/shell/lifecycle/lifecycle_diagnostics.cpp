/*
 * Keeps a small JSON receipt from which one launch learns how the previous one ended. Start-up
 * reads and deletes the old receipt, then writes a new one with "cleanExit" false; the ordered
 * exit rewrites it with true. A process that dies in between leaves the false receipt behind, and
 * the next launch reports it as unclean. The order matters, because writing first would replace
 * the evidence before it was read.
 */
#include "shell/lifecycle/lifecycle_diagnostics.hpp"


#include <array>
#include <cerrno>

#include "platform/atomic_file.hpp"
#include "platform/file_names.hpp"
#include "platform/small_file.hpp"
#include "support/json.hpp"
#include "support/logger.hpp"
#include "support/uuid.hpp"

namespace vaxo {

namespace {

// The longest receipt written here, with a 32-character id, "cleanExit" false and "memory_limit",
// takes 116 bytes.
constexpr std::size_t kMaxReceiptBytes = 256;

// Serves both writing and parsing, so the names cannot drift apart. An enum value without a row
// here would be written as "unknown" and read back as Unknown.
constexpr std::array<std::pair<WebProcessTermination, std::string_view>, 5> kTerminations{{
    {WebProcessTermination::None, "none"},
    {WebProcessTermination::Crashed, "crashed"},
    {WebProcessTermination::MemoryLimit, "memory_limit"},
    {WebProcessTermination::Api, "api"},
    {WebProcessTermination::Unknown, "unknown"},
}};

std::optional<WebProcessTermination> parse_termination(std::string_view name) {
  for (auto [value, text] : kTerminations) {
    if (text == name) return value;
  }
  return std::nullopt;
}

bool is_lower_hex_id(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct Receipt {
  std::uint8_t version;
  std::string launch_id;
  bool clean_exit;
  WebProcessTermination termination;
};

// Strict decoding: exactly the four keys, none repeated, right types, only
// white space after the object.
std::optional<Receipt> decode_receipt(std::string_view text) {
  auto parsed = parse_json(text, JsonKeys::Unique);
  if (!parsed) return std::nullopt;
  const Json& doc = *parsed;
  // Four members, no repeats and four successful lookups together leave no room for a foreign key.
  if (!doc.is_object() || doc.size() != 4) return std::nullopt;
  const Json* version = find_field(doc, "version");
  const Json* launch_id = find_field(doc, "launchId");
  const Json* clean = find_field(doc, "cleanExit");
  const Json* termination = find_field(doc, "webProcessTermination");
  if (!version || !launch_id || !clean || !termination) return std::nullopt;
  auto v = json_as_u64(*version);
  // The range is checked before narrowing to eight bits; otherwise version 257 would become 1 and
  // pass as the supported version.
  if (!v || *v > 255 || !launch_id->is_string() || !clean->is_boolean() || !termination->is_string()) {
    return std::nullopt;
  }
  auto t = parse_termination(termination->get<std::string>());
  if (!t) return std::nullopt;
  return Receipt{static_cast<std::uint8_t>(*v), launch_id->get<std::string>(), clean->get<bool>(), *t};
}

}  // namespace

std::string_view previous_exit_name(PreviousExit value) {
  switch (value) {
    case PreviousExit::Clean: return "clean";
    case PreviousExit::Unclean: return "unclean";
    case PreviousExit::None: return "none";
    case PreviousExit::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

std::string_view web_process_termination_name(WebProcessTermination value) {
  for (auto [v, text] : kTerminations) {
    if (v == value) return text;
  }
  return "unknown";
}

PreviousLaunch read_and_retire_previous_receipt(const std::optional<std::filesystem::path>& folder) {
  constexpr PreviousLaunch kUnknown{PreviousExit::Unknown, WebProcessTermination::Unknown};
  if (!folder) return kUnknown;
  const std::filesystem::path path = *folder / kReceiptFileName;
  auto discard = [&] {
    (void)remove_file(path.string());  // a folder at this path stays; the outcome is not looked at
    return kUnknown;
  };

  // A regular file within the limit, not through a link; anything else there
  // (a link, a FIFO, an oversized file) is discarded.
  Result<std::string, SmallFileError> bytes = read_small_file(path, {.max_bytes = kMaxReceiptBytes});
  if (!bytes) {
    const SmallFileError& e = bytes.error();
    // Only a missing file means there was no earlier receipt; other read failures are discarded
    // and reported as Unknown.
    if (e.kind == SmallFileError::Kind::System && e.error == ENOENT) {
      return PreviousLaunch{PreviousExit::None, WebProcessTermination::None};
    }
    return discard();
  }

  auto previous = previous_launch_from_receipt(*bytes);
  if (!previous) return discard();
  // A receipt that cannot be deleted is reported as Unknown even though it was valid: left in
  // place, it could be counted again by a later launch.
  if (!remove_file(path.string())) return kUnknown;
  return *previous;
}

std::optional<PreviousLaunch> previous_launch_from_receipt(std::string_view bytes) {
  if (bytes.size() > kMaxReceiptBytes) return std::nullopt;
  auto receipt = decode_receipt(bytes);
  // The id must have the form this program writes: 32 lowercase hex digits, without dashes.
  if (!receipt || receipt->version != 1 || !is_lower_hex_id(receipt->launch_id)) return std::nullopt;
  return PreviousLaunch{receipt->clean_exit ? PreviousExit::Clean : PreviousExit::Unclean, receipt->termination};
}

std::string receipt_json(std::string_view launch_id, bool clean_exit, WebProcessTermination termination) {
  OrderedJson r;
  r["version"] = 1;
  r["launchId"] = launch_id;
  r["cleanExit"] = clean_exit;
  r["webProcessTermination"] = web_process_termination_name(termination);
  return dump_json(r);
}

bool write_lifecycle_receipt(const LifecycleDiagnostics& diagnostics, bool clean_exit,
                             WebProcessTermination termination) {
  if (!diagnostics.data_dir) return false;
  std::error_code ec;
  std::filesystem::create_directories(*diagnostics.data_dir, ec);
  if (ec) return false;
  return replace_file_atomically(*diagnostics.data_dir / kReceiptFileName,
                                 receipt_json(diagnostics.launch_id, clean_exit, termination),
                                 unique_temp_name(".native-lifecycle-", ".tmp"))
      .ok();
}

std::shared_ptr<LifecycleDiagnostics> create_lifecycle_diagnostics(const std::optional<std::filesystem::path>& data_dir) {
  auto d = std::make_shared<LifecycleDiagnostics>();
  d->data_dir = data_dir;
  d->launch_id = Uuid::new_v4().simple();
  PreviousLaunch previous = read_and_retire_previous_receipt(data_dir);
  d->previous_exit = previous.exit;
  d->previous_web_process_termination = previous.termination;
  // The old receipt is normally gone by now, so if this write fails and no later one succeeds, the
  // next launch finds none and reports None, not Unclean.
  if (!write_lifecycle_receipt(*d, false, WebProcessTermination::None)) {
    log::warn(kLogTargetLifecycle, "Native lifecycle receipt unavailable; continuing startup");
  }
  return d;
}

void record_clean_exit(const LifecycleDiagnostics& diagnostics) {
  // The guard is held through the write, so the termination cannot change before it is recorded.
  auto termination = diagnostics.web_process_termination.lock();  // a poisoned lock is read through
  if (!write_lifecycle_receipt(diagnostics, true, *termination)) {
    log::warn(kLogTargetLifecycle, "Native lifecycle receipt could not record a clean exit");
  }
}

}  // namespace vaxo
