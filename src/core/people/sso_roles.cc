/*
 * Reads a person's linked SSO identities and role bindings, and rebuilds the roles that SSO rules
 * give them. stepUpSSO ties the parts together: it loads identities and bindings, decides whether
 * a token is needed, verifies it, hands the matched rules to syncRuleRoles and reads the bindings
 * again. Its reads and the re-sync are separate transactions, and the token is verified between
 * them, not inside one. syncRuleRoles takes its org from the transaction it is given, so that
 * transaction must be opened on the right org.
 */
#include "core/people/sso_roles.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/home_ask_kind.h"
#include "core/core.h"
#include "core/identity/carried.h"
#include "core/identity/homeask.h"
#include "core/identity/homeof.h"
#include "core/people/apikeys.h"
#include "core/service/errors.h"
#include "store/db/access.h"
#include "store/db/models_people.h"
#include "store/db/signin.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace sso_roles_detail {

// The person's role bindings in org, in one org transaction.
Result<std::vector<db::UserRolesRow>> userRoles(Core& c, const Context& ctx, std::string_view org,
                                                std::string_view user) {
  std::vector<db::UserRolesRow> rows;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    rows = KORVEL_TRY(db::UserRoles(ctx, tx, {.org_id = tx.Org(), .user_id = NamedPerson(user)}));
    return Ok();
  }));
  return rows;
}

// An owner role that came from a rule has a source such as "oidc-rule:7" and doesn't count, so its
// holder still has to bring a token at step-up.
bool directOwner(const std::vector<db::UserRolesRow>& bindings) {
  return std::ranges::any_of(bindings, [](const db::UserRolesRow& b) {
    return b.role == Role::kOwner && b.source == "direct";
  });
}

}  // namespace sso_roles_detail

Result<std::vector<SSOIdentity>> personSSO(Core& c, const Context& ctx, const PersonID& user) {
  std::vector<SSOIdentity> out;
  // Unscoped because the identities are looked up by person alone, with no org in the query.
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    auto rows = KORVEL_TRY(db::ListUserIdentities(ctx, tx, user));
    for (db::ListUserIdentitiesRow& r : rows)
      out.push_back({.issuer = std::move(r.issuer),
                     .subject = std::move(r.subject),
                     .created_at = r.created_at});
    return Ok();
  }));
  return out;
}

Result<bool> ownerOf(Core& c, const Context& ctx, const OrgID& org, const PersonID& user) {
  return sso_roles_detail::directOwner(KORVEL_TRY(sso_roles_detail::userRoles(c, ctx, org, user)));
}

Status syncRuleRoles(const Context& ctx, store::Tx& tx, const PersonID& user_id,
                     const std::vector<auth::Rule>& rules) {
  const std::string& user = user_id.Text();
  db::User person = KORVEL_TRY(db::GetUser(ctx, tx, user_id));
  // A person without a home org gets an empty string here, so they match only rules that name no
  // home.
  const std::string home = person.home_org.value_or("");
  // Points into the caller's rules, which must stay unchanged until the inserts below are done.
  std::vector<const auth::Rule*> kept;
  // A rule grants its role; an issuer named alone grants none.
  for (const auth::Rule& r : rules)
    if (r.role && (r.home_org.empty() || r.home_org == home)) kept.push_back(&r);
  // Read before the delete below, or every rule role would look newly gained. Bindings of any
  // source count: with role A held directly and rules granting A and B, only B is a gain.
  auto bindings = KORVEL_TRY(db::UserRoles(ctx, tx, {.org_id = tx.Org(), .user_id = user_id}));
  bool gains = std::ranges::any_of(kept, [&](const auth::Rule* r) {
    return std::ranges::none_of(bindings,
                                [&](const db::UserRolesRow& b) { return b.role == r->role; });
  });
  // A role gained through SSO needs a fresh passkey before it writes.
  if (gains)
    KORVEL_TRY(db::ResetOrgSessionPasskeys(ctx, tx, {.user_id = user, .org_id = tx.Org()}));
  // Deleting first makes this a full replacement: a rule that no longer matches loses its binding,
  // and an empty kept list leaves the person with no rule roles. Direct bindings are not
  // re-created below, so this delete must touch rule bindings only.
  KORVEL_TRY(db::DeleteUserRuleBindings(ctx, tx, {.org_id = tx.Org(), .user_id = user}));
  for (const auth::Rule* r : kept)
    KORVEL_TRY(db::InsertRoleBinding(ctx, tx,
                                     {.org_id = tx.Org(),
                                      .user_id = user,
                                      .role = *r->role,
                                      .source = fmt::format("oidc-rule:{}", r->id)}));
  // Runs after the inserts, so the keys are judged by the final bindings and not by the gap
  // between delete and insert.
  KORVEL_TRY(keysFollowCreators(ctx, tx, fmt::format("user:{}", user),
                                "an SSO rule re-sync took the role"));
  return Ok();
}

Result<StepUpSSO> stepUpSSO(Core& c, const Context& ctx, const OrgID& org,
                            const std::optional<OrgID>& home, const PersonID& user,
                            HomeAskKind kind, std::string_view token, const SessionSSO& session) {
  const std::string_view sess_issuer = session.issuer, sess_subject = session.subject;
  std::vector<SSOIdentity> ids = KORVEL_TRY(personSSO(c, ctx, user));
  // One read of the bindings answers both whether the person is a direct
  // Owner and, when no re-sync follows, their roles.
  std::vector<db::UserRolesRow> bindings =
      KORVEL_TRY(sso_roles_detail::userRoles(c, ctx, org, user));
  // False for a person with no linked identity and for a direct Owner. They pass without a token,
  // and one sent anyway is not looked at.
  bool needed = !ids.empty() && !sso_roles_detail::directOwner(bindings);
  StepUpSSO out;
  if (needed) {
    if (token.empty())
      return std::unexpected(
          Refusef("step-up: this person signs in with SSO, so each step-up carries a fresh "
                  "access token from their organization (decision 202)"));
    auth::OIDCClaims claims;
    {
      // This check settles only who the token belongs to: issuer and subject are all that is used
      // of its claims. The org's rules are matched separately below.
      Result<auth::OIDCClaims> r =
          verifyHomeSSO(c, ctx, org, home, token, {.AccessToken = true, .IdentityOnly = true},
                        deviceAsk(ctx, user, kind));
      if (!r) {
        // A carried refusal goes back unchanged; any other error becomes kErrRefused with the
        // step-up prefix.
        if (carriedRefusal(r.error())) return std::unexpected(r.error());
        return std::unexpected(
            Error::Wrap(kErrRefused, fmt::format("step-up SSO: {}", r.error().text())));
      }
      claims = std::move(*r);
    }
    // Issuer and subject must match in the same entry, since a subject is unique only within its
    // issuer.
    bool theirs = std::ranges::any_of(ids, [&](const SSOIdentity& i) {
      return i.issuer == claims.Issuer && i.subject == claims.Subject;
    });
    if (!theirs)
      return std::unexpected(
          Refusef("step-up SSO: the token is for another identity than this person's"));
    // With identities (I1, s1) and (I2, s2) and a session opened by the first, a token for the
    // second passes the check above and is refused here. A session without SSO has an empty issuer
    // and skips this.
    if (!sess_issuer.empty() && (claims.Issuer != sess_issuer || claims.Subject != sess_subject))
      return std::unexpected(
          Refusef("step-up SSO: the token is for another of this person's identities than the "
                  "one the session signed in with"));
    // A token this org's rules don't take gives no rule roles: the re-sync
    // then drops those the person held here.
    if (c.Access.OIDC) {
      // A failure here is not returned. Issuer and subject are compared again so that rules are
      // taken only for the identity confirmed above.
      Result<auth::OIDCClaims> mine = c.Access.OIDC->Verify(ctx, org, token, {.AccessToken = true});
      if (mine && mine->Issuer == claims.Issuer && mine->Subject == claims.Subject)
        for (auth::Rule& r : mine->Rules)
          if (r.home_org.empty() || ids::TextIs(r.home_org, home))
            out.Rules.push_back(std::move(r));
    }
    KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      return syncRuleRoles(ctx, tx, user, out.Rules);
    }));
    // The earlier read predates the re-sync, so the roles have to be read again.
    bindings = KORVEL_TRY(sso_roles_detail::userRoles(c, ctx, org, user));
  }
  for (const db::UserRolesRow& b : bindings) {
    // With owner held directly and role X from a rule, a direct Owner's answer holds owner alone;
    // after a re-sync, roles from both sources count.
    if (!needed && b.source != "direct") continue;
    if (std::ranges::find(out.Roles, b.role) == out.Roles.end()) out.Roles.push_back(b.role);
  }
  return out;
}

}  // namespace korvel::core
