#include "core/org/homenotice.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/ids.h"
#include "base/log.h"
#include "core/core.h"
#include "core/ports/home_federation.h"
#include "store/db/homeapproval.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

std::string homeSource(const Core& c, const Context& ctx) {
  std::string s = c.Home->HomeSource(ctx);
  if (s == "carried" || s == "signed") return s;
  return "db";
}

Result<bool> orgHere(Core& c, const Context& ctx, std::string_view org) {
  bool here = false;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::Do(ctx, tx, db::GetOrg, std::string(org)));
    here = true;
    return Ok();
  });
  // The store refuses a scope on an org it doesn't hold, or on an id that
  // isn't one (no-such-org answers to that check too): absence, like a
  // missing row, is an answer.
  if (!st && !Is(st.error(), store::kErrNoOrg) && !Is(st.error(), store::kErrNoRows))
    return std::unexpected(st.error());
  return here;
}

Result<bool> homeElsewhere(Core& c, const Context& ctx, std::string_view home) {
  if (home.empty()) return false;
  bool here = KORVEL_TRY(orgHere(c, ctx, home));
  return !here;
}

namespace {

// Whether this home has answered about the key (any when empty) and the
// person (anyone when empty).
Result<bool> answered(const Context& ctx, store::Tx& tx, std::string_view home,
                      std::string_view kid, std::string_view user) {
  std::vector<db::HomeApprovalsIssued> rows;
  if (kid.empty()) {
    rows = KORVEL_TRY(db::Do(ctx, tx, db::ListHomeApprovalsIssued, std::string(home)));
  } else {
    rows = KORVEL_TRY(db::Do(ctx, tx, db::ListHomeApprovalsIssuedByKid,
                             {.org_id = std::string(home), .kid = std::string(kid)}));
  }
  return std::ranges::any_of(
      rows, [&](const db::HomeApprovalsIssued& r) { return user.empty() || r.user_id == user; });
}

Status raiseRev(Core& c, const Context& ctx, std::string_view home, std::string_view kid,
                std::string_view user, bool check) {
  return c.DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
    if (check && !KORVEL_TRY(answered(ctx, tx, home, kid, user))) return Ok();
    // The update itself raises only when the home has answered about anyone.
    KORVEL_TRY(db::Do(ctx, tx, db::RaiseHomeRev, std::string(home)));
    return Ok();
  });
}

}  // namespace

void homeChanged(Core& c, const Context& ctx, std::string_view home, std::string_view kid,
                 std::string_view user, bool raise) {
  if (store::IsDryRun(ctx)) return;
  Result<bool> elsewhere = homeElsewhere(c, ctx, home);
  // A failed lookup goes on: the counter raises only for a home with issued
  // answers, and the hook tells only the orgs the home answered, so losing
  // the notice would be the worse outcome.
  if (!elsewhere)
    LogRecord("WARN", "core: reading whether a changed home is here: " + elsewhere.error().text(),
              {{"org", std::string(home)}});
  else if (*elsewhere)
    return;
  if (raise) {
    Status st = raiseRev(c, ctx, home, kid, user, true);
    if (!st)
      LogRecord("WARN", "core: raising the home revocation counter: " + st.error().text(),
                {{"org", std::string(home)}});
  }
  // A home found here is of its form; a key or a person not of its form is
  // in no pair a home answered, so there is no one to tell.
  std::optional<OrgID> h = OrgID::Parse(home);
  Result<std::optional<KeyID>> k = ids::KnownOrNone<KeyID>("key", kid);
  Result<std::optional<PersonID>> u = ids::KnownOrNone<PersonID>("person", user);
  if (!h || !k || !u) return;
  if (c.HomeShadowSync) {
    c.Home->HomeNotice(ctx, *h, *k, *u);
    return;
  }
  // The notice outlives the request that caused it, but not by long.
  std::thread([fed = c.Home, bg = ctx.Detached().WithTimeout(std::chrono::seconds(120)),
               h = std::move(*h), k = std::move(*k), u = std::move(*u)] {
    fed->HomeNotice(bg, h, k, u);
  }).detach();
}

Status homeChangedNow(Core& c, const Context& ctx, std::string_view org) {
  if (store::IsDryRun(ctx)) return Ok();
  Status st = raiseRev(c, ctx, org, "", "", false);
  if (!st) return std::unexpected(Error::Prefix("raising the home revocation counter", st.error()));
  // The counter was raised in org's scope: org is of its form.
  OrgID home = KORVEL_TRY(ids::Known<OrgID>("org id", org));
  return c.Home->PurgeNotices(ctx, home);
}

}  // namespace korvel::core
