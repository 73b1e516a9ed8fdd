#pragma once
// The file bridge's request side: the two desktop commands, the internal
// request they build, and the executor that runs one of the six operations
// (stat, read, write, append, remove, list) on it. Results are JSON values;
// failures are the texts the page receives. Blocking: run off the UI thread.

#include <functional>
#include <string_view>

#include "bridge/agent_activity.hpp"
#include "framework/calling_window.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {

// The internal request: a JSON object with snake_case keys. It always holds
// "type" and "path" (copied as whatever JSON value the page sent); reads add
// "range_start", "range_end", "max_full_bytes", "max_result_bytes"; writes and
// appends add "content", "is_base64" (a boolean) and "allowed_root". Values
// keep their JSON type; the operation's own decoding refuses wrong ones.
using DesktopFileRequest = Json;

// `authorized_desktop_file_request`: has the operation approved by the backend,
// then runs it (run_desktop_file_request).
Result<Json> authorized_desktop_file_request(const CallingWindow& window, std::string_view authorization_id,
                                             const Json& message, const AgentActivitySink& activity,
                                             const std::function<bool()>& wanted = {});

// Everything after the approval: the type check against the six file types,
// the request's construction and its execution.
// A read stops once `wanted` (when given) says its answer is no longer wanted.
Result<Json> run_desktop_file_request(const Json& approved_operation, const std::function<bool()>& wanted = {});

// `probe_desktop_file_bridge`: a stat of the current folder, needing no
// authorization, so the page can tell that the bridge answers.
Result<Json> probe_desktop_file_bridge();

// The internal request for an approved operation of type `type` (already
// checked). Fails with "File path is missing" when the operation has no "path".
Result<DesktopFileRequest> build_desktop_file_request(const Json& approved_operation, std::string_view type);

// Selects the operation by the request's "type", decodes the request into its
// typed record, runs the operation and writes its typed answer for the page.
// A read stops once `wanted` (when given) says its answer is no longer wanted.
Result<Json> execute_desktop_file_request(DesktopFileRequest request, const std::function<bool()>& wanted = {});

}  // namespace vaxo
