// Over-limit tech mint approvals: a mint past the org's self-serve lifetime
// or its mints per 24 h waits for an approval of kind "tech-mint-overlimit",
// which an Admin or Owner approves with a signed `tech approve` that the
// signer checks again at issue. Filing runs inside the mint's transaction;
// at most one pending approval exists per org, device and person (the
// unique index approvals_one_open_overlimit), so two first requests meet
// there and answer one id. Also the sole-Admin rule of self-approved tech
// devices. Free functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/approval_kind.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/timefmt.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// The approval kind of an over-limit mint.
inline constexpr ApprovalKind kOverLimitKind = ApprovalKind::kTechMintOverlimit;

// What filing answers: the approval the mint waits for, the pending
// approval this call expired (empty when none) and whether a new row was
// filed.
struct OverLimitFiled {
  std::string approval;
  std::string replaced;
  bool created = false;
};

// Files or re-uses the over-limit approval of kid and user in the mint's
// org transaction. subject_json is the approval's subject ({kid, user,
// lifetime_s, reason, mints_24h, why}); the filed row expires 24 h after
// now. A kept pending approval that covers lifetime is answered as it is
// (nothing written); one that doesn't is expired and audited
// "tech.mint.overlimit.replaced" by "user:<user>". Losing the race at the
// unique index answers the winner's id, not created.
Result<OverLimitFiled> openOverLimit(const Context& ctx, store::Tx& tx, const OrgID& org,
                                     const KeyID& kid, const PersonID& user, Duration lifetime,
                                     Time now, std::string_view subject_json);

// The newest unexpired pending approval of kid and user (empty when none),
// and whether its lifetime is at least lifetime.
struct OverLimitKept {
  std::string id;
  bool covers = false;
};

// Locks the pending over-limit approvals of kid and user (newest first),
// keeps the newest one unexpired at now and sets every other one
// "expired".
Result<OverLimitKept> lockOverLimit(const Context& ctx, store::Tx& tx, const OrgID& org,
                                    const KeyID& kid, const PersonID& user, Duration lifetime,
                                    Time now);

// Checks that signed_request (the approver's signed request envelope;
// empty for the instance operator) is an admin `tech approve` of
// approval_id that names org by its id. Refusals only.
Status overLimitDecision(std::span<const uint8_t> signed_request, const OrgID& org,
                         std::string_view approval_id);

// The admin API's guard for `tech approve` from a device key: when the
// request named the org otherwise than by its id (named) and the approval
// is an over-limit one, refuse; a failed read passes (the signer decides).
Status OverLimitNamedByID(Core& c, const Context& ctx, const OrgID& org,
                          std::string_view approval_id, std::string_view named);

// The sole-Admin rule: the number of distinct people bound to "owner" or
// "admin" in the transaction's org, and why user isn't the org's sole
// Admin with no trust rule granting Admin (empty: they are).
struct SoleAdminAnswer {
  int64_t people = 0;
  std::string reason;
};
Result<SoleAdminAnswer> soleAdmin(const Context& ctx, store::Tx& tx, const PersonID& user);

}  // namespace korvel::core
