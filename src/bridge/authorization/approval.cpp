/*
 * Turns the backend's parsed answer into a verdict, approving only when "approved" is the boolean
 * true; "true" or 1 is InvalidType.
 */
#include "bridge/authorization/approval.hpp"

namespace vaxo {

ApprovalOutcome approval_outcome(const Json& document) {
  if (!document.is_object()) return ApprovalOutcome::Missing;
  auto it = document.find("approved");
  if (it == document.end()) return ApprovalOutcome::Missing;
  if (!it->is_boolean()) return ApprovalOutcome::InvalidType;
  return it->get<bool>() ? ApprovalOutcome::Approved : ApprovalOutcome::ApprovedFalse;
}

}  // namespace vaxo
