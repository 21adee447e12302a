/*
 * Checks a ring name and moves an org to that ring in one org transaction, so the new ring, the
 * cleared device rings and the audit line stand or fall together.
 */
#include "core/org/orgring.h"

#include <boost/json.hpp>

#include "base/gotext.h"
#include "core/core.h"
#include "core/org/v0guard.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/org_lifecycle.h"
#include "store/store.h"

namespace korvel::core {

Result<std::string> WriteRing(std::string_view name) {
  if (name == "default") return std::string("main");
  if (name == "canary" || name == "early" || name == "main" || name == "late")
    return std::string(name);
  return Fail(
      Refusef("ring {}: canary, early, main or late (default is accepted as main)", Quote(name)));
}

Result<OrgRingResult> SetOrgRing(Core& c, const Context& ctx, const OrgID& org,
                                 std::string_view ring, std::string_view actor) {
  // Resolved before the transaction opens: an unknown name touches no data, and "default" is
  // stored and reported as "main".
  OrgRingResult r{.ring = KORVEL_TRY(WriteRing(ring))};
  namespace db = store::db;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(V0Guard(ctx, tx, "org.ring"));
    // Must precede the write, since it yields the old ring that the result and the audit line
    // report as "was".
    r.was = KORVEL_TRY(db::LockOrgRing(ctx, tx, org));
    KORVEL_TRY(db::SetOrgRing(ctx, tx, {.id = std::string(org), .ring = r.ring}));
    r.cleared = KORVEL_TRY(db::ClearDeviceRings(ctx, tx, org));
    KORVEL_TRY(Bump(ctx, tx));
    boost::json::object detail{
        {"ring", r.ring}, {"was", r.was}, {"cleared_device_rings", r.cleared}};
    AuditJSON(ctx, tx, actor, "org.ring", org, boost::json::serialize(detail));
    return Ok();
  }));
  return r;
}

}  // namespace korvel::core
