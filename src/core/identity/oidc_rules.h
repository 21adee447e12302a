// The OIDC verifier's rules as the store holds them: each org's trust-rule
// rows and its oidc_max_auth_age, the source the access set-up and tests
// build their verifier over. Safe from any thread.
#pragma once

#include <vector>

#include "auth/oidc.h"
#include "store/db/models_access.h"

namespace korvel::store {
class Store;
}

namespace korvel::core {

// The verifier's rules from the org's trust-rule rows, in their order.
std::vector<auth::Rule> RulesFromRows(const std::vector<store::db::OidcTrustRule>& rows);

// An org's trust rules and its oidc_max_auth_age, read in one org
// transaction of the store (which must outlive the source).
auth::RuleSource ControlRuleSource(const store::Store& s);

}  // namespace korvel::core
