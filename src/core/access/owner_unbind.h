// Removing an Owner: a request files an anchor-use approval of the removal
// body for another Owner to approve, and the finish hands the approved
// approval to the signer, which deletes the person's Owner credentials,
// then cleans up in control (their Owner passkeys, every session, their
// admin devices, the anchor-use approvals they asked for or approved, the
// Owner role and their emergency keys). The org never loses its last
// Owner. Safe from any thread; the signer serialises one org's changes.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/access/owner_bind.h"
#include "core/service/errors.h"

namespace korvel::core {

struct Core;

// The signer's answer and the counts of control's cleanup.
struct UnbindResult {
  std::string user;
  std::string removed_by;  // "owner:<user id>", or "already"
  int64_t removed = 0;     // Owner credentials the signer deleted
  int64_t passkeys_deleted = 0;
  int64_t sessions_revoked = 0;
  int64_t devices_revoked = 0;
  int64_t approvals_denied = 0;
};
BOOST_DESCRIBE_STRUCT(UnbindResult, (),
                      (user, removed_by, removed, passkeys_deleted, sessions_revoked,
                       devices_revoked, approvals_denied))

// Asks to remove user as Owner of org, by actor; the caller's role (when
// the context carries one) must be "owner" or "operator". Refusals: "only
// an Owner removes an Owner (decision 206)", "not found: %s isn't an Owner
// of %s", "the org's last Owner can't be removed (decision 206)".
Result<PendingBind> RequestOwnerUnbind(Core& c, const Context& ctx, const OrgID& org,
                                       const PersonID& user, std::string_view actor);
// What RequestOwnerUnbind answers for a person no Owner row holds: the
// caller's role refused first, then "not found", repeating the person as
// the operator typed it (one not of a person id's form too).
Error OwnerUnbindNotFound(const Context& ctx, std::string_view person_as_typed, const OrgID& org);

// The credential ids of user's rows among the org's Owner credentials, in
// their listed order.
Result<std::vector<Bytes>> ownerCreds(Core& c, const Context& ctx, const OrgID& org,
                                      const PersonID& user);

// Finishes the removal filed as approval_id. A cleanup that failed after
// the signer acted comes back beside the answer and completes when the
// same approval is finished again. Refusals: "approval %s isn't a pending
// Owner removal", "pending approval: approval %s has no Owner assertion
// yet", "pending approval: <the signer's refusal>".
Answered<UnbindResult> FinishOwnerUnbind(Core& c, const Context& ctx, const OrgID& org,
                                         std::string_view approval_id, std::string_view actor);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::UnbindResult);
