// A person's SSO standing in an org: their linked SSO identities, whether
// they are a direct Owner, the re-sync of their SSO-rule roles from matched
// rules, and the fresh SSO check that step-ups, the write window, session
// add and the tech proof run. Nothing is kept in memory: safe from any
// thread; each call runs its own short transactions, except syncRuleRoles,
// which runs in the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oidc.h"
#include "base/context.h"
#include "base/error.h"
#include "base/home_ask_kind.h"
#include "base/ids.h"
#include "base/role.h"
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
Result<std::vector<SSOIdentity>> personSSO(Core& c, const Context& ctx, const PersonID& user);

// Whether the person holds "owner" by a direct binding in org (one org
// transaction).
Result<bool> ownerOf(Core& c, const Context& ctx, const OrgID& org, const PersonID& user);

// Replaces the person's SSO-rule bindings in the transaction's org with the
// given matched rules (those for another home are skipped). A role the
// person didn't hold resets the passkey time of their sessions covering
// the org; API keys then follow their creators.
Status syncRuleRoles(const Context& ctx, store::Tx& tx, const PersonID& user_id,
                     const std::vector<auth::Rule>& rules);

struct StepUpSSO {
  std::vector<Role> Roles;        // each once, in binding order
  std::vector<auth::Rule> Rules;  // this org's rules the fresh token meets
};

// The SSO identity a session signed in with: both empty for a session
// without SSO. Views, read during the call only.
struct SessionSSO {
  std::string_view issuer;
  std::string_view subject;
};

// The step-up's SSO check in org for the person: a person with linked
// identities who isn't a direct Owner must send a fresh token of one of
// them (the session's own when the session signed in with SSO); their
// rule roles in org are then re-synced from it. Answers the roles as they
// stand (every binding after a re-sync, direct ones otherwise). kind is
// whose computer steps up; home is the person's home org (none: they have
// none).
Result<StepUpSSO> stepUpSSO(Core& c, const Context& ctx, const OrgID& org,
                            const std::optional<OrgID>& home, const PersonID& user,
                            HomeAskKind kind, std::string_view token, const SessionSSO& session);

}  // namespace korvel::core
