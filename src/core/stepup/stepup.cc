#include "core/stepup/stepup.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/core.h"
#include "core/errors.h"
#include "core/home/carried.h"
#include "core/home/homeask.h"
#include "core/home/homeof.h"
#include "core/people/signin.h"
#include "store/db/access.h"
#include "store/db/core_stepup.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

Result<std::vector<SSOIdentity>> personSSO(Core& c, const Context& ctx, std::string_view user) {
  std::vector<SSOIdentity> out;
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    auto rows = KORVEL_TRY(db::Do(ctx, tx, db::ListUserIdentities, std::string(user)));
    for (db::ListUserIdentitiesRow& r : rows)
      out.push_back({.issuer = std::move(r.issuer),
                     .subject = std::move(r.subject),
                     .created_at = r.created_at});
    return Ok();
  }));
  return out;
}

Result<bool> ownerOf(Core& c, const Context& ctx, std::string_view org, std::string_view user) {
  bool owner = false;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto rows = KORVEL_TRY(
        db::Do(ctx, tx, db::UserRoles, {.org_id = std::string(org), .user_id = std::string(user)}));
    owner = std::ranges::any_of(
        rows, [](const db::UserRolesRow& b) { return b.role == "owner" && b.source == "direct"; });
    return Ok();
  }));
  return owner;
}

Status purgeStepUps(Core& c, const Context& ctx, store::Tx& tx) {
  Time now = Clock(c);
  KORVEL_TRY(db::Do(ctx, tx, db::PurgeStepUpTickets, now));
  KORVEL_TRY(db::Do(ctx, tx, db::PurgeStepUpBatchItems, now));
  KORVEL_TRY(db::Do(ctx, tx, db::PurgeStepUpBatchOpen, now));
  return db::Do(ctx, tx, db::PurgeStepUpBatchDone, now);
}

Status voidBatch(const Context& ctx, store::Tx& tx, std::string_view ticket) {
  std::string id(ticket);
  KORVEL_TRY(db::Do(ctx, tx, db::DeleteBatchTicket, id));
  KORVEL_TRY(db::Do(ctx, tx, db::DeleteBatchItems, id));
  KORVEL_TRY(db::Do(ctx, tx, db::DeleteBatchOpen, id));
  return db::Do(ctx, tx, db::DeleteBatchDone, id);
}

Result<StepUpSSO> stepUpSSO(Core& c, const Context& ctx, std::string_view org,
                            std::string_view home, std::string_view user, std::string_view kind,
                            std::string_view token, std::string_view sess_issuer,
                            std::string_view sess_subject) {
  std::vector<SSOIdentity> ids = KORVEL_TRY(personSSO(c, ctx, user));
  bool owner = KORVEL_TRY(ownerOf(c, ctx, org, user));
  bool needed = !ids.empty() && !owner;
  StepUpSSO out;
  if (needed) {
    if (token.empty())
      return std::unexpected(
          Refusef("step-up: this person signs in with SSO, so each step-up carries a fresh "
                  "access token from their organization (decision 202)"));
    auth::OIDCClaims claims;
    {
      Result<auth::OIDCClaims> r =
          verifyHomeSSO(c, ctx, org, home, token, {.AccessToken = true, .IdentityOnly = true},
                        deviceAsk(ctx, user, kind));
      if (!r) {
        if (carriedRefusal(r.error())) return std::unexpected(r.error());
        return std::unexpected(
            Error::Wrap(kErrRefused, fmt::format("step-up SSO: {}", r.error().text())));
      }
      claims = std::move(*r);
    }
    bool theirs = std::ranges::any_of(ids, [&](const SSOIdentity& i) {
      return i.issuer == claims.Issuer && i.subject == claims.Subject;
    });
    if (!theirs)
      return std::unexpected(
          Refusef("step-up SSO: the token is for another identity than this person's"));
    if (!sess_issuer.empty() && (claims.Issuer != sess_issuer || claims.Subject != sess_subject))
      return std::unexpected(
          Refusef("step-up SSO: the token is for another of this person's identities than the "
                  "one the session signed in with"));
    // A token this org's rules don't take gives no rule roles: the re-sync
    // then drops those the person held here.
    if (c.Access.OIDC) {
      Result<auth::OIDCClaims> mine = c.Access.OIDC->Verify(ctx, org, token, {.AccessToken = true});
      if (mine && mine->Issuer == claims.Issuer && mine->Subject == claims.Subject)
        for (auth::Rule& r : mine->Rules)
          if (r.home_org.empty() || r.home_org == home) out.Rules.push_back(std::move(r));
    }
    KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      return syncRuleRoles(ctx, tx, user, out.Rules);
    }));
  }
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto rows = KORVEL_TRY(
        db::Do(ctx, tx, db::UserRoles, {.org_id = std::string(org), .user_id = std::string(user)}));
    for (const db::UserRolesRow& b : rows) {
      if (!needed && b.source != "direct") continue;
      if (std::ranges::find(out.Roles, b.role) == out.Roles.end()) out.Roles.push_back(b.role);
    }
    return Ok();
  }));
  return out;
}

}  // namespace korvel::core
