// Deciding approvals: an Owner's passkey approves an anchor-use approval
// over its challenge, and a denial ends an approval of any kind. Each
// decision is one conditional update, so of two concurrent decisions one
// wins; an expired pending approval can be denied but not approved. Filing
// and loading for the finishing step are in core/registry/approval.h. Free
// functions over Core; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/approval.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/registry/approval.h"
#include "core/service/errors.h"
#include "store/db/models_access.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// Files an Owner approval of bodies with no check in its transaction.
Result<OwnerApprovalReq> RequestOwnerApproval(Core& c, const Context& ctx, const OrgID& org,
                                              std::string_view requester, std::string_view purpose,
                                              std::string detail_json,
                                              const std::vector<Bytes>& bodies);

// Approves anchor-use approval id of org with assertion (a WebAuthn
// assertion response as received), which must be made by one of the org's
// Owner credentials over the approval's challenge; the decider is
// "owner:<that Owner>", the audit actor is actor ("anchor.approve").
// Refusals: "not found: approval %s", "approval %s isn't a pending
// anchor-use approval", "approval %s carries no Owner approval request",
// the passkey check's refusal, "approval %s expired or was already decided".
Status ApproveOwner(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                    std::string_view actor, std::string_view assertion);

// Denies approval id of org by actor in one org transaction; owner_right
// lets the caller deny anchor-use approvals. The answer is the approval's
// kind, set also beside a refusal once the row was found.
Answered<std::string> DenyApproval(Core& c, const Context& ctx, const OrgID& org,
                                   std::string_view id, std::string_view actor, bool owner_right);

// The deny step inside the caller's org transaction; group (may be empty)
// goes into the audit detail. A denied tech-device approval also deletes
// that person's pending tech-device request. Refusals: "only an Owner
// denies an anchor-use approval", "approval %s isn't pending".
Answered<std::string> denyApprovalTx(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                                     std::string_view id, std::string_view actor, bool owner_right,
                                     std::string_view group);

// The subject's purpose; empty when it has none or does not parse.
std::string purposeOf(const store::db::Approval& row);

// The filed approval inside the row's subject, or the refusal "approval %s
// carries no Owner approval request".
Result<auth::OwnerApproval> approvalOf(const store::db::Approval& row);

}  // namespace korvel::core
