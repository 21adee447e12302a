/*
 * Reacts to a change in a home org by raising its revocation counter in a transaction of that org,
 * then calling c.Home about notices. homeChanged first asks homeElsewhere whether the org is in
 * this store, logs its own failures and returns nothing; homeChangedNow skips that question and
 * hands errors to its caller. Neither does anything in a dry run.
 */
#include "core/service/homenotice.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "core/core.h"
#include "store/db/homeapproval.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

// Any answer but "carried" or "signed", an empty one included, becomes "db", so callers meet just
// three values.
std::string homeSource(const Core& c, const Context& ctx) {
  std::string s = c.Home->HomeSource(ctx);
  if (s == "carried" || s == "signed") return s;
  return "db";
}

// An empty home counts as not elsewhere. A missing org row and a refused scope both give true;
// other failures come back as errors, so a broken read isn't taken for an absent org.
Result<bool> homeElsewhere(Core& c, const Context& ctx, std::string_view home) {
  if (home.empty()) return false;
  bool here = false;
  Status st = c.DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
    Result<db::Org> o = db::Do(ctx, tx, db::GetOrg, std::string(home));
    if (!o) {
      if (Is(o.error(), store::kErrNoRows)) return Ok();
      return std::unexpected(o.error());
    }
    here = true;
    return Ok();
  });
  // The store refuses a scope on an org it doesn't hold.
  if (!st && !Is(st.error(), store::kErrNoSuchOrg)) return std::unexpected(st.error());
  return !here;
}

namespace {

// Whether this home has answered about the key (any when empty) and the
// person (anyone when empty).
Result<bool> answered(const Context& ctx, store::Tx& tx, std::string_view home,
                      std::string_view kid, std::string_view user) {
  // The kid chooses the query and the user is compared in memory: with both given, one row of that
  // kid with that user_id is enough. No rows gives false.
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

// With check set, the lookup and the raise share one transaction, and finding no matching answer
// ends it with Ok and no raise.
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
  if (!elsewhere) {
    Logf("core: reading whether a changed home is here: {} (org {})", elsewhere.error().text(),
         home);
    return;
  }
  if (*elsewhere) return;
  if (raise) {
    Status st = raiseRev(c, ctx, home, kid, user, true);
    // A failed raise is logged and the notice still goes ahead.
    if (!st) Logf("core: raising the home revocation counter: {}", st.error().text());
  }
  if (!c.Home->OffersHomeNotice()) return;
  // Here the notice runs on the caller's thread and context, so it is over when homeChanged
  // returns.
  if (c.HomeShadowSync) {
    c.Home->HomeNotice(ctx, home, kid, user);
    return;
  }
  // The notice outlives the request that caused it, but not by long.
  std::thread([fed = c.Home, bg = ctx.Detached().WithTimeout(std::chrono::seconds(120)),
               h = std::string(home), k = std::string(kid), u = std::string(user)] {
    // The thread works on its own copies of the strings, since the caller's views may be dangling
    // by now.
    fed->HomeNotice(bg, h, k, u);
  }).detach();
}

// The raise has its own transaction, finished before PurgeNotices is called: a failed raise skips
// the purge, and a failed purge doesn't undo the raise.
Status homeChangedNow(Core& c, const Context& ctx, std::string_view org) {
  if (store::IsDryRun(ctx)) return Ok();
  Status st = raiseRev(c, ctx, org, "", "", false);
  if (!st) return std::unexpected(Error::Prefix("raising the home revocation counter", st.error()));
  return c.Home->PurgeNotices(ctx, org);
}

}  // namespace korvel::core
