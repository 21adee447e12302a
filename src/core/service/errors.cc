/*
 * Builds the errors for parts that aren't built in and maps errors to short admin codes.
 */
#include "core/service/errors.h"

#include "protocol/answers.h"
#include "store/conn.h"
#include "store/store.h"

namespace korvel::core {

// A reference to the store's value, so that both match each other.
const Error& kErrBusy = store::kErrOrgBusy;

Error NotBuilt(std::string_view name) {
  // Wrapping lets callers match kErrNotBuilt with Is while the text names the part.
  return Error::Wrapped(fmt::format("core: {} isn't built in this build", name), kErrNotBuilt);
}

Error DeviceStepNotBuilt(std::string_view name) {
  // Only the text is carried over, under the policy-denied code.
  return protocol::Errf(protocol::kCodePolicyDenied, "{}", NotBuilt(name).text());
}

std::string_view AdminCode(const Error& err) {
  // The first match wins, so order matters for an error that matches several kinds. Anything
  // unmatched becomes "error".
  if (Is(err, kErrStepUpRequired)) return "step_up";
  if (Is(err, kErrBugsOff)) return "not_enabled";
  if (Is(err, kErrStatementTooOld)) return "statement_too_old";
  if (Is(err, kErrStatementRefused)) return "statement_refused";
  if (Is(err, kErrRefused)) return "refused";
  if (Is(err, kErrPendingApproval)) return "pending";
  if (Is(err, kErrNotFound) || Is(err, store::kErrNoRows)) return "not_found";
  if (Is(err, kErrNameTaken)) return "name_taken";
  if (Is(err, kErrConflict)) return "conflict";
  if (Is(err, kErrBusy)) return "busy";
  return "error";
}

}  // namespace korvel::core
