// The first step of an org's deletion: the start switches the org off at
// once and opens a 14-day window in which the side that started it may
// cancel it; once the window has passed the purge job finds the org due.
// Here are the start's transaction, the cancel and the due check; the
// start's steps after its commit reach above the org lifecycle
// (StartOrgDeletion, core/orgops/org_delete.h). Functions keep no state;
// safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/org/orgdelete_records.h"
#include "core/service/errors.h"

namespace korvel::core {

struct Core;

// How long a deletion waits before its purge.
inline constexpr std::chrono::seconds kDeletionWindow{14 * 24 * 3600};
// The longest a deletion holds unacknowledged grant records past its start.
inline constexpr std::chrono::seconds kGrantsHold{30 * 24 * 3600};

// The start of a deletion (not serialised).
struct DeleteOrgReq {
  OrgID Org;
  std::string Confirm;  // must repeat the org's handle
  std::string Class;    // "owner", "operator" or "legal"
  std::string Reason;
  std::string Ticket;
  std::string Actor;
  std::string OperatorRequest;  // the operator request for the signer; may be empty
};

// A start as its transaction left it.
struct StartedDeletion {
  OrgDeletion rec;          // the record with its plan
  bool registered = false;  // its registry state isn't "unregistered"
};

// The start's one transaction: the class and confirm checks, the org's
// status, the deletion row, the org set leaving and the org's audit line.
// A refusal or failure is returned with nothing written. Under a dry run
// the record is the plan's, and nothing is written either.
Result<StartedDeletion> startOrgDeletionInStore(Core& c, const Context& ctx,
                                                const DeleteOrgReq& req);

// Cancels the org's open deletion inside its window, by the side that
// started it. The approval id and operator request count only when the
// signer holds the deletion. A refusal or failure before the cancel comes
// with an empty record (no id). When an Owner must approve the signer's
// cancel first, the record comes with its Approval and Next beside an
// error that wraps kErrPendingApproval, and nothing is cancelled yet; a
// failed instance audit line after the cancel comes beside the cancelled
// record.
Answered<OrgDeletion> CancelOrgDeletion(Core& c, const Context& ctx, const OrgID& org,
                                        const DeletionCancel& by);

// Whether the purge has work for the org on the service clock.
Result<bool> OrgDeletionDue(Core& c, const Context& ctx, const OrgID& org);

}  // namespace korvel::core
