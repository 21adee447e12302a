/*
 * Reads one org's release state for display, either as census JSON or as a struct. Each function
 * looks up the org's canary membership once, inside the org transaction, and passes it to every
 * ring it resolves, so the rings of one answer agree on it.
 */
#include "core/release/org_rings.h"

#include "core/ports/releases.h"
#include "core/service/errors.h"
#include "store/db/core.h"
#include "store/store.h"

namespace korvel::core {

namespace {

constexpr const char* kRingOrder[] = {"canary", "early", "main", "late"};

}  // namespace

Result<std::string> ReadReleaseCensus(Core& c, const Context& ctx, const OrgID& org) {
  std::string census;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    bool canary = KORVEL_TRY(c.Releases->IsCanary(ctx, tx, org, std::nullopt));
    // The clock is read again for each ring the callback resolves, while ReadOrgRings uses its
    // caller's one now throughout.
    census = json::Marshal(
        KORVEL_TRY(c.Releases->GetReleaseStatus(ctx, tx, org, [&](std::string_view ring) {
          return c.Releases->ResolveRing(ctx, tx, org, ring, canary, Clock(c));
        })));
    return Ok();
  }));
  return census;
}

Result<OrgRings> ReadOrgRings(Core& c, const Context& ctx, const OrgID& org, Time now) {
  namespace db = store::db;
  OrgRings out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The release plane first: without one the view refuses before it reads.
    out.ladder = KORVEL_TRY(c.Releases->CurrentLadder(ctx, tx));
    out.rings = KORVEL_TRY(db::ListRings(ctx, tx, org));
    out.overrides = KORVEL_TRY(db::ListReleaseOverrides(ctx, tx, org));
    bool canary = KORVEL_TRY(c.Releases->IsCanary(ctx, tx, org, std::nullopt));
    // Offers are appended where the other fields are assigned, so without this a second run of the
    // body would list each ring twice.
    out.offers.clear();
    for (const char* ring : kRingOrder)
      out.offers.emplace_back(ring,
                              KORVEL_TRY(c.Releases->ResolveRing(ctx, tx, org, ring, canary, now)));
    return Ok();
  }));
  // Runs after the org transaction has ended; a failure here fails the whole answer, org part
  // included.
  out.mirror = KORVEL_TRY(ReadRingsMirror(ctx, *c.DB)).mirror;
  return out;
}

}  // namespace korvel::core
