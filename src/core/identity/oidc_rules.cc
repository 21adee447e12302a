/*
 * Turns stored trust rules into the form the OIDC verifier takes, and wraps that in a callable
 * source. Each call of the source reads the org's rows and settings anew, so it holds no copy that
 * could go stale.
 */
#include "core/identity/oidc_rules.h"

#include "base/json.h"
#include "core/org/settings.h"
#include "store/db/access.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

// Order is kept row for row, and a null home_org becomes an empty string.
std::vector<auth::Rule> RulesFromRows(const std::vector<db::OidcTrustRule>& rows) {
  std::vector<auth::Rule> out;
  out.reserve(rows.size());
  for (const db::OidcTrustRule& r : rows) {
    auth::MfaClaims mfa;
    if (!json::Unmarshal(r.mfa_claim.text, &mfa)) mfa.clear();  // unreadable: no MFA demanded
    out.push_back({.id = r.id,
                   .issuer = r.issuer,
                   .client_id = r.client_id,
                   .claim = r.claim,
                   .value = r.value,
                   .role = r.role,
                   .mfa_claim = std::move(mfa),
                   .auto_approve_devices = r.auto_approve_devices,
                   .home_org = r.home_org.value_or("")});
  }
  return out;
}

auth::RuleSource ControlRuleSource(const store::Store& s) {
  return [&s](const Context& ctx, std::string_view org) -> Result<auth::OrgOIDCPolicy> {
    auth::OrgOIDCPolicy p;
    // Both reads share one transaction, and a failure in either returns the error instead of a
    // half-filled policy.
    KORVEL_TRY(s.InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      auto rows = KORVEL_TRY(db::ListOIDCRules(ctx, tx, tx.Org()));
      p.Rules = RulesFromRows(rows);
      SettingsMap m = KORVEL_TRY(Settings(ctx, tx));
      // An org without this setting gets a zero duration.
      p.MaxAuthAge = SettingDuration(m, "oidc_max_auth_age", Duration{0});
      return Ok();
    }));
    return p;
  };
}

}  // namespace korvel::core
