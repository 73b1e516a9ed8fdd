#pragma once
// The launch receipt ("native-lifecycle.json"): written at start-up with
// "cleanExit" false and rewritten with true by the ordered exit, so the next
// launch can tell whether this one ended cleanly.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/poison_mutex.hpp"

namespace vaxo {

enum class PreviousExit { Clean, Unclean, None, Unknown };
enum class WebProcessTermination { None, Crashed, MemoryLimit, Api, Unknown };

std::string_view previous_exit_name(PreviousExit value);
std::string_view web_process_termination_name(WebProcessTermination value);

inline constexpr const char* kReceiptFileName = "native-lifecycle.json";

struct PreviousLaunch {
  PreviousExit exit;
  WebProcessTermination termination;
  bool operator==(const PreviousLaunch&) const = default;
};

// Examines the previous receipt without following links, deletes any receipt
// found (valid or not) and reports how that launch ended.
PreviousLaunch read_and_retire_previous_receipt(const std::optional<std::filesystem::path>& folder);

// What a receipt's bytes say of the launch that wrote them: clean or unclean
// with its termination for a valid receipt, none for anything else.
std::optional<PreviousLaunch> previous_launch_from_receipt(std::string_view bytes);

struct LifecycleDiagnostics {
  static constexpr std::string_view kStateTypeName = "vaxo_security_desktop_lib::LifecycleDiagnostics";

  std::string launch_id;  // 32 lowercase hex characters, new every launch
  std::optional<std::filesystem::path> data_dir;
  PreviousExit previous_exit = PreviousExit::None;
  WebProcessTermination previous_web_process_termination = WebProcessTermination::None;
  mutable PoisonMutex<WebProcessTermination> web_process_termination{WebProcessTermination::None};
};

// The receipt's compact JSON, keys in declared order.
std::string receipt_json(std::string_view launch_id, bool clean_exit, WebProcessTermination termination);

// Replaces the receipt atomically. False on any failure.
bool write_lifecycle_receipt(const LifecycleDiagnostics& diagnostics, bool clean_exit,
                             WebProcessTermination termination);

// Set-up steps: draw the launch id, retire the previous receipt and write this
// launch's receipt (warning when that fails).
std::shared_ptr<LifecycleDiagnostics> create_lifecycle_diagnostics(const std::optional<std::filesystem::path>& data_dir);

// Exit: rewrite the receipt with a clean exit; logs its own failure.
void record_clean_exit(const LifecycleDiagnostics& diagnostics);

}  // namespace vaxo
