#pragma once
// The access set-up of Core: the defaults of its session and invite
// lifetimes, the two verifiers every sign-in and proof uses, built over
// the store when the control role hasn't given its own, and the ports this
// library serves to the org lifecycle below it.

#include <string_view>
#include <vector>

#include "auth/oidc.h"
#include "store/db/models_access.h"

namespace korvel::store {
class Store;
}

namespace korvel::core {

struct Core;

// Fills SessionTTL and IdleTTL (16 h) and InviteTTL (7 days) when zero, and
// makes the OIDC verifier (rules from the store, Core's clock) and the
// passkey store (credentials from the store) when absent; installs the
// outside people port (core/ports/outside_people.h) and home statements
// at home when Core still holds the defaults (a port already installed, by
// a test or the control role, is kept). Call once, before any request task
// starts.
void InitAccess(Core& c);

// The verifier's rules from the org's trust-rule rows, in their order.
std::vector<auth::Rule> RulesFromRows(const std::vector<store::db::OidcTrustRule>& rows);

// An org's trust rules and its oidc_max_auth_age, read in one org
// transaction of the store (which must outlive the source).
auth::RuleSource ControlRuleSource(const store::Store& s);

}  // namespace korvel::core
