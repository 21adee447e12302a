// An Admin's (or the operator's) decisions on tech devices after their
// registration: approving a pending tech device or an over-limit mint,
// revoking one person's device or blocking a computer for everyone,
// lifting such a revoke or block, and releasing a revoked row so the person
// may register again. Actors are "operator:local", "user:<id>" or
// "device:<kid>". Safe from any thread; each verb runs one org transaction.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// What TechApprove answers: the approval's kind (set as soon as the
// approval was read, also beside a refusal) and the error.
struct TechApproved {
  std::string kind;
  Status err;
};

// Approves the approval id of org for actor (decision: the caller's signed
// request envelope, empty for the operator), then tells the org's Admins
// ("tech-device-approved") after the commit.
TechApproved TechApprove(Core& c, const Context& ctx, const OrgID& org,
                         std::string_view approval_id, std::string_view actor,
                         std::span<const uint8_t> decision);

// The decision step inside the caller's org transaction: fills kind as soon
// as the approval is read and notice with the Admins' notice text (empty
// when there is none); group, when not empty, goes into the audit line.
// Any error leaves the transaction to be rolled back.
Status techApproveTx(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                     std::string_view approval_id, std::string& kind, std::string_view actor,
                     std::string& notice, std::span<const uint8_t> decision,
                     std::string_view group);

// Revokes the person's tech device kid (user none: blocks the computer for
// everyone) with its live certificates and pending approvals; after the
// commit tells the key's home change and sweeps the tunnels other orgs run
// on this org's approval. An error after the commit leaves the revoke done.
// The kid as the operator typed it: a computer's block of a kid no key has
// is refused by the database itself, an answer no check of the form
// beforehand could give.
Status TechRevoke(Core& c, const Context& ctx, const OrgID& org, const ids::Named<KeyID>& kid,
                  const std::optional<PersonID>& user, std::string_view actor);

// Lifts an outside person's revoke here (user set) or the computer's block
// (user none).
Status TechUnblock(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid,
                   const std::optional<PersonID>& user, std::string_view actor);

// Deletes a person's revoked row of this org's own decision.
Status TechRelease(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid,
                   const PersonID& user, std::string_view actor);

// What the verbs above answer when no row of the device is found: revoking
// a person's device, unblocking a person's device or a computer (no person
// typed), releasing. Each repeats the kid and the person as the operator
// typed them: a text not of its form, which no row holds, gets the same
// answer from the verb's caller.
Error TechRevokeNotFound(std::string_view kid_as_typed, std::string_view person_as_typed);
Error TechUnblockNotFound(std::string_view kid_as_typed, std::string_view person_as_typed);
Error TechReleaseNotFound(std::string_view kid_as_typed, std::string_view person_as_typed);

}  // namespace korvel::core
