/*
 * Removes an issuer's trust rules, rule-given roles and home links from one org in a single
 * transaction, switches require_sso off, and sends a notice afterwards. The result is filled in
 * step by step and serves as the audit detail, the notice's figures and the return value.
 */
#include "core/people/ssooff.h"

#include <fmt/format.h>

#include <utility>

#include "base/gotext.h"
#include "core/core.h"
#include "core/identity/people.h"
#include "core/people/apikeys.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/access.h"
#include "store/db/orgs.h"
#include "store/db/people.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

Result<SSOOffResult> SSOOff(Core& c, const Context& ctx, const OrgID& org, std::string_view issuer,
                            std::string_view actor) {
  SSOOffResult out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    out = SSOOffResult{.issuer = std::string(issuer)};
    std::vector<db::OidcTrustRule> rules = KORVEL_TRY(db::ListOIDCRules(ctx, tx, org));
    for (const db::OidcTrustRule& r : rules) {
      if (r.issuer != issuer) continue;
      KORVEL_TRY(db::DeleteOIDCRule(ctx, tx, {.org_id = org, .id = r.id}));
      // The source must be spelled exactly as syncRuleRoles writes it, "oidc-rule:" and the rule
      // id, or the roles would outlive their rule.
      KORVEL_TRY(db::DeleteRuleBindings(ctx, tx, {.org_id = org, .source = "oidc-rule:" + r.id}));
      out.rules.push_back(r.id);
    }
    if (out.rules.empty())
      return Fail(Refusef(
          "no trust rule in this org names the issuer {}: name your org's own provider as `idp "
          "trust list` shows it",
          Quote(issuer)));
    // Comes after the loop, so keys are judged with the rule roles already gone.
    KORVEL_TRY(keysFollowCreators(ctx, tx, actor, "the org's SSO was turned off"));
    SettingsMap m = KORVEL_TRY(settingsBytes(ctx, tx));
    // Only the exact text true counts as on; a missing key or another value is left as it is and
    // reported as false.
    if (auto it = m.find("require_sso"); it != m.end() && it->second == "true") {
      out.require_sso = true;
      KORVEL_TRY(
          db::SetOrgSetting(ctx, tx, {.org_id = org, .key = "require_sso", .value = {"false"}}));
    }
    out.links = KORVEL_TRY(
        db::DeleteHomeIssuerLinks(ctx, tx, {.issuer = std::string(issuer), .home_org = org}));
    // The link count is known only after the delete, so this refusal comes late and relies on the
    // failed transaction to undo the removals above.
    if (out.links == 0)
      return Fail(Refusef(
          "none of this org's own people is linked at {}, so it isn't this org's own provider: "
          "remove a partner's rule with idp trust remove",
          Quote(issuer)));
    // Written last inside the transaction, when the rules, link count and require_sso flag are all
    // final.
    Audit(ctx, tx, actor, "org.sso.off", org, out);
    return Ok();
  }));
  if (!store::IsDryRun(ctx)) {
    c.Integrations->Notify(
        ctx, org, "sso-off",
        fmt::format("{} turned this org's SSO off for {}: {} trust rule(s) removed, {} SSO "
                    "link(s) cleared, require_sso turned off: {}; its people now sign in and "
                    "write with their passkey alone",
                    actor, issuer, out.rules.size(), out.links, out.require_sso));
  }
  return out;
}

}  // namespace korvel::core
