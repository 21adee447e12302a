// What the step-up paths share: the person's linked SSO identities, whether
// they are a direct Owner of an org, the sweep of expired step-up rows, the
// voiding of a batch ticket, and the fresh SSO check that a person who signs
// in with SSO adds to each step-up. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/oidc.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

struct SSOIdentity {
  std::string issuer;
  std::string subject;
  Time created_at{};
};

// The person's linked SSO identities, oldest first (one unscoped read).
Result<std::vector<SSOIdentity>> personSSO(Core& c, const Context& ctx, std::string_view user);

// Whether the person holds "owner" by a direct binding in org (one org
// transaction).
Result<bool> ownerOf(Core& c, const Context& ctx, std::string_view org, std::string_view user);

// Inside the caller's unscoped transaction: deletes the tickets whose expiry
// and the batch rows whose run-until lie before now.
Status purgeStepUps(Core& c, const Context& ctx, store::Tx& tx);

// Inside the caller's unscoped transaction: deletes a batch ticket (only a
// row of verb "batch") and every item, open and done row of it.
Status voidBatch(const Context& ctx, store::Tx& tx, std::string_view ticket);

struct StepUpSSO {
  std::vector<std::string> Roles;  // each once, in binding order
  std::vector<auth::Rule> Rules;   // this org's rules the fresh token meets
};

// The step-up's SSO check in org for the person: a person with linked
// identities who isn't a direct Owner must send a fresh token of one of
// them (the session's own when the session signed in with SSO); their
// rule roles in org are then re-synced from it. Answers the roles as they
// stand (every binding after a re-sync, direct ones otherwise). kind is
// "admin" or "tech".
Result<StepUpSSO> stepUpSSO(Core& c, const Context& ctx, std::string_view org,
                            std::string_view home, std::string_view user, std::string_view kind,
                            std::string_view token, std::string_view sess_issuer,
                            std::string_view sess_subject);

}  // namespace korvel::core
