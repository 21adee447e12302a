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

Result<bool> orgHere(Core& c, const Context& ctx, const OrgID& org) {
  bool here = false;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::GetOrg(ctx, tx, org));
    here = true;
    return Ok();
  });
  // The store refuses a scope on an org it doesn't hold: absence, like a
  // missing row, is an answer.
  if (!st && !Is(st.error(), store::kErrNoOrg) && !Is(st.error(), store::kErrNoRows))
    return std::unexpected(st.error());
  return here;
}

Result<bool> homeElsewhere(Core& c, const Context& ctx, const std::optional<OrgID>& home) {
  if (!home) return false;
  bool here = KORVEL_TRY(orgHere(c, ctx, *home));
  return !here;
}

namespace {

// Whether this home has answered about the key (any when none) and the
// person (anyone when none).
Result<bool> answered(const Context& ctx, store::Tx& tx, const OrgID& home,
                      const std::optional<KeyID>& kid, const std::optional<PersonID>& user) {
  std::vector<db::HomeApprovalsIssued> rows;
  if (!kid) {
    rows = KORVEL_TRY(db::ListHomeApprovalsIssued(ctx, tx, home));
  } else {
    rows =
        KORVEL_TRY(db::ListHomeApprovalsIssuedByKid(ctx, tx, {.org_id = home, .kid = kid->Text()}));
  }
  return std::ranges::any_of(
      rows, [&](const db::HomeApprovalsIssued& r) { return !user || r.user_id == user->Text(); });
}

Status raiseRev(Core& c, const Context& ctx, const OrgID& home, const std::optional<KeyID>& kid,
                const std::optional<PersonID>& user, bool check) {
  return c.DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
    if (check && !KORVEL_TRY(answered(ctx, tx, home, kid, user))) return Ok();
    // The update itself raises only when the home has answered about anyone.
    KORVEL_TRY(db::RaiseHomeRev(ctx, tx, home));
    return Ok();
  });
}

}  // namespace

void homeChanged(Core& c, const Context& ctx, const OrgID& home, const std::optional<KeyID>& kid,
                 const std::optional<PersonID>& user, bool raise) {
  if (store::IsDryRun(ctx)) return;
  Result<bool> elsewhere = homeElsewhere(c, ctx, home);
  // A failed lookup goes on: the counter raises only for a home with issued
  // answers, and the hook tells only the orgs the home answered, so losing
  // the notice would be the worse outcome.
  if (!elsewhere)
    LogRecord("WARN", "core: reading whether a changed home is here: " + elsewhere.error().text(),
              {{"org", home.Text()}});
  else if (*elsewhere)
    return;
  if (raise) {
    Status st = raiseRev(c, ctx, home, kid, user, true);
    if (!st)
      LogRecord("WARN", "core: raising the home revocation counter: " + st.error().text(),
                {{"org", home.Text()}});
  }
  if (c.HomeShadowSync) {
    c.Home->HomeNotice(ctx, home, kid, user);
    return;
  }
  // The notice outlives the request that caused it, but not by long.
  std::thread([fed = c.Home, bg = ctx.Detached().WithTimeout(std::chrono::seconds(120)), h = home,
               k = kid, u = user] {
    fed->HomeNotice(bg, h, k, u);
  }).detach();
}

Status homeChangedNow(Core& c, const Context& ctx, const OrgID& org) {
  if (store::IsDryRun(ctx)) return Ok();
  Status st = raiseRev(c, ctx, org, std::nullopt, std::nullopt, false);
  if (!st) return std::unexpected(Error::Prefix("raising the home revocation counter", st.error()));
  return c.Home->PurgeNotices(ctx, org);
}

}  // namespace korvel::core
