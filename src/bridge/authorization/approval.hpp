#pragma once
// How the backend's answer to an authorization request is judged. Only an
// answer judged `Approved` lets the operation run.

#include "support/json.hpp"

namespace vaxo {

// NotChecked: no answer was read; JsonError: the body is not JSON.
enum class ApprovalOutcome { NotChecked, JsonError, ApprovedFalse, Missing, InvalidType, Approved };
ApprovalOutcome approval_outcome(const Json& document);

}  // namespace vaxo
