/*
 * Adds and removes the rules by which an outside identity provider's group grants a role in an
 * org. Both operations check first, then change the rule and write its audit line in one InOrg
 * transaction, and tell the org of a home-org rule once that transaction has succeeded. A home org
 * is resolved by visitHome before the transaction opens, so a refusal there writes nothing.
 * Removal reads the rule inside its transaction, because the rule's own role and home decide
 * whether the caller may delete it. The rule's id ties it to its role bindings through the source
 * text "oidc-rule:<id>".
 */
#include "core/access/trust_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/issuer.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/identity/homeof.h"
#include "core/org/homenotice.h"
#include "core/people/apikeys.h"
#include "core/ports/home_federation.h"
#include "core/ports/integrations.h"
#include "core/registry/registry.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "registry/state.h"
#include "store/db/access.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// One text answers both the Owner and an unknown role, since ruleRole gives none for either.
constexpr std::string_view kRoleRefusal =
    "an IdP rule grants admin, tech, requester or viewer; the Owner never depends on an IdP";

// The role a rule may grant: any but the Owner; none for a text of no role.
std::optional<Role> ruleRole(std::string_view text) {
  // Unknown text leaves this empty; an empty optional never equals kOwner, so it falls through and
  // is returned as none.
  std::optional<Role> role = FindEnum<Role>(text);
  if (role == Role::kOwner) return std::nullopt;
  return role;
}

// The audit detail of an added rule. home_org is the resolved org id and home_ref the text the
// caller gave, so a handle stays traceable to the id it meant at the time; both are left out of
// the JSON when the rule names no home.
struct addDetail {
  std::string issuer;
  std::string client_id;
  std::string claim;
  std::string value;
  std::string role;
  bool auto_approve = false;
  std::string home_org;
  std::string home_ref;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"home_org", "home_ref"};
};
BOOST_DESCRIBE_STRUCT(addDetail, (),
                      (issuer, client_id, claim, value, role, auto_approve, home_org, home_ref))

struct removeDetail {
  // Filled from the stored rule. A removal that reaches the audit line has found its row, so the
  // role is set by then.
  std::optional<Role> role;
  std::string home_org;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"home_org"};
};
BOOST_DESCRIBE_STRUCT(removeDetail, (), (role, home_org))

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

}  // namespace

// Turns a handle into an id through the registry, then puts every id through the same checks: well
// formed, not the rule's own org, not held here, and askable. The cheap local checks come before
// the one that goes through the Home port.
Result<std::string> visitHome(Core& c, const Context& ctx, const std::optional<OrgID>& org,
                              std::string_view home_or_handle) {
  std::string id(home_or_handle);
  // The prefix test is case-sensitive: "org_partner1" skips the registry, while "ORG_partner1" is
  // looked up as the handle "org_partner1".
  if (!home_or_handle.starts_with("org_")) {
    if (!c.Registry->Configured())
      return Fail(Refusef("this instance has no registry: a rule can't name a home elsewhere"));
    std::shared_ptr<const registry::State> st = KORVEL_TRY(RegistryState(c, ctx));
    // The lookup uses the lowered handle, so "PARTNER" finds the key "partner"; the refusals below
    // still quote the caller's spelling.
    auto it = st->handles.find(lower(home_or_handle));
    if (it == st->handles.end())
      return Fail(Refusef("no registered org {}", Quote(home_or_handle)));
    id = it->second;
  }
  // An id taken from the registry is parsed too, not just one the caller typed.
  std::optional<OrgID> home_id = OrgID::Parse(id);
  if (!home_id) return Fail(Refusef("--home_org is the partner org's registry handle"));
  if (org && *home_id == *org)
    return Fail(Refusef("a rule's home org is a partner's org, never this one"));
  bool elsewhere = KORVEL_TRY(homeElsewhere(c, ctx, home_id));
  if (!elsewhere)
    return Fail(Refusef(
        "{} is an org of this instance: its people sign in here as themselves, so a rule names "
        "no home here",
        home_or_handle));
  // Kept in a variable because two outcomes are told apart: kErrNotBuilt means there is no
  // federation here at all, while another error concerns this one home and its text is passed on.
  Status askable = c.Home->HomeAskable(ctx, *home_id);
  if (!askable && Is(askable.error(), kErrNotBuilt))
    return Fail(Refusef("this instance has no federation: a rule can't name a home elsewhere"));
  if (Status st = std::move(askable); !st)
    return Fail(Refusef("{} isn't a registered org this instance can ask: {}", home_or_handle,
                        st.error().text()));
  return id;
}

Result<std::string> AddTrustRule(Core& c, const Context& ctx, const TrustRuleReq& req) {
  const std::optional<Role> role = ruleRole(req.Role);
  if (!role) return Fail(Refusef("{}", kRoleRefusal));
  if (Status st = auth::IssuerURLAllowed(req.Issuer); !st)
    return Fail(Error::Wrap(kErrRefused, st.error().text()));
  if (req.ClientID.empty() || req.Value.empty())
    return Fail(Refusef("a rule needs --client-id and --value"));
  // The default is resolved here so that the stored row and the audit line name the same claim.
  std::string claim = req.Claim.empty() ? "groups" : req.Claim;
  // Stays empty for a rule without a home; that emptiness later selects the null column, the
  // omitted audit fields and the absence of a notice.
  std::string home;
  if (!req.HomeOrg.empty()) home = KORVEL_TRY(visitHome(c, ctx, req.Org, req.HomeOrg.Text()));
  std::string mfa = json::Marshal(req.MFA);
  std::string id = NewID("idp");

  KORVEL_TRY(c.DB->InOrg(ctx, req.Org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::InsertOIDCRule(ctx, tx,
                                  {.org_id = req.Org,
                                   .id = id,
                                   .issuer = req.Issuer,
                                   .client_id = req.ClientID,
                                   .claim = claim,
                                   .value = req.Value,
                                   .role = *role,
                                   .mfa_claim = {.text = mfa},
                                   .auto_approve_devices = req.AutoApprove,
                                   .home_org = home.empty() ? std::nullopt : std::optional(home)}));
    // Written through the same transaction as the insert, so neither the rule nor its audit line
    // is kept without the other.
    Audit(ctx, tx, req.Actor, "idp.trust.add", id,
          addDetail{.issuer = req.Issuer,
                    .client_id = req.ClientID,
                    .claim = claim,
                    .value = req.Value,
                    .role = req.Role,
                    .auto_approve = req.AutoApprove,
                    .home_org = home,
                    .home_ref = home.empty() ? "" : req.HomeOrg.Text()});
    return Ok();
  }));

  // Reached only when the transaction succeeded, since KORVEL_TRY returns its error first; a rule
  // that was not stored is never announced.
  if (!home.empty())
    c.Integrations->Notify(
        ctx, req.Org, "idp-home",
        fmt::format("{} added SSO rule {}: people of {} ({}) in group {} at {} may visit as "
                    "{}, vouched for by their home org",
                    req.Actor, id, orgLabel(c, ctx, NamedOrg(home)), home, Quote(req.Value),
                    req.Issuer, req.Role));
  return id;
}

Status RemoveTrustRule(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                       std::string_view actor, bool owner) {
  // Declared outside the transaction body because the notice after it needs the home of a rule
  // whose row is gone by then.
  std::string home;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    std::vector<db::OidcTrustRule> rows = KORVEL_TRY(db::ListOIDCRules(ctx, tx, org));
    std::optional<Role> role;
    // Resets the outer variable whenever the body runs, so it holds only what this run read.
    home.clear();
    for (const db::OidcTrustRule& r : rows) {
      if (r.id != id) continue;
      role = r.role;
      home = r.home_org.value_or("");
    }
    // An unknown id leaves role and home empty, so both Owner checks pass it by and the delete
    // count below answers "not found", whoever asks.
    if (role && Covers(*role, Role::kAdmin) && !owner)
      return Fail(
          Refusef("only an Owner removes an IdP rule that grants {} (decision 206)", *role));
    if (!home.empty() && !owner)
      return Fail(Refusef("only an Owner removes a rule naming a home org (decision 610)"));
    int64_t n = KORVEL_TRY(db::DeleteOIDCRule(ctx, tx, {.org_id = org, .id = std::string(id)}));
    // Failing here, before the bindings and keys are touched, also keeps an audit line from being
    // written for a rule that wasn't there.
    if (n == 0) return Fail(Error::Wrap(kErrNotFound, fmt::format("rule {}", id)));
    // Matches on the source text, so a person's direct role or one from another rule stays.
    KORVEL_TRY(db::DeleteRuleBindings(ctx, tx,
                                      {.org_id = org, .source = fmt::format("oidc-rule:{}", id)}));
    // Has to follow the deletion of the bindings: a key is judged by the roles its creator still
    // holds, and before that step the removed rule's role would still count.
    KORVEL_TRY(keysFollowCreators(ctx, tx, actor, "an SSO rule was removed"));
    Audit(ctx, tx, actor, "idp.trust.remove", id, removeDetail{.role = role, .home_org = home});
    return Ok();
  }));
  if (!home.empty())
    c.Integrations->Notify(
        ctx, org, "idp-home",
        fmt::format("{} removed SSO rule {} naming the home org {}: its people visit here no "
                    "more through it",
                    actor, id, orgLabel(c, ctx, NamedOrg(home))));
  return Ok();
}

}  // namespace korvel::core
