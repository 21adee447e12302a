/*
 * Works out the release offers of a ring or a device from the override, ladder, floor and beta
 * data. ResolveDevice settles the ring and the canary membership and hands both to ResolveRing,
 * which reads the ladder once and calls resolveComponent for each component. There each source may
 * replace the offer found so far, and the withheld mark is looked up last, for the version that
 * won.
 */
#include "core/release/offers.h"

#include <utility>

#include "core/fleet/ladder.h"
#include "store/conn.h"
#include "store/db/install_lines.h"
#include "store/db/models_devices.h"
#include "store/db/releases.h"
#include "store/store.h"

namespace korvel::core {

namespace offers {

namespace db = store::db;

// Withheld rows are looked up by the version without its "v", so an offer of "v2.1.0" meets a
// suppression of "2.1.0".
std::string_view bare(std::string_view v) {
  if (v.starts_with("v")) v.remove_prefix(1);
  return v;
}

bool named(std::string_view ring) {
  return ring == "canary" || ring == "early" || ring == "main" || ring == "late";
}

// The ladder and the floor know only the four rings; any other name reads
// as "main" there.
std::string_view ladderRing(std::string_view ring) { return named(ring) ? ring : "main"; }

// Overrides and suppressions are kept under the ring name itself, so a
// device on an old ring name finds that name's pins.
std::string_view pinRing(std::string_view ring) { return ring == "default" ? "main" : ring; }

// Replaces the offer when there is none or it sorts below the candidate.
void raise(std::optional<ReleaseOffer>& offer, ReleaseOffer candidate) {
  // Strictly less, so a tie keeps the earlier source: an override "v1.4.2" stays against a floor
  // of "1.4.2".
  if (!offer || VersionLess(offer->version, candidate.version)) offer = std::move(candidate);
}

}  // namespace offers

Result<std::string> EffectiveRing(const Context& ctx, store::Tx& tx, const OrgID& org,
                                  const std::optional<std::string>& own) {
  // Only an absent ring falls back to the org; an empty string would be returned as it is.
  if (own) return *own;
  return store::db::GetOrgRing(ctx, tx, org);
}

bool IsCanary(const Context& ctx, store::Tx& tx, const OrgID& org,
              const std::optional<KeyID>& kid) {
  // A failed statement aborts the whole transaction in PostgreSQL; the
  // savepoint keeps the caller's work alive when the read fails.
  if (!tx.Exec(ctx, "SAVEPOINT is_canary")) return false;
  Result<bool> in = store::db::IsCanaryMember(ctx, tx, {.org_id = org, .kid = kid});
  // ROLLBACK TO undoes the failed read but leaves the savepoint defined, hence the RELEASE after
  // it.
  if (!in) {
    (void)tx.Exec(ctx, "ROLLBACK TO SAVEPOINT is_canary");
    (void)tx.Exec(ctx, "RELEASE SAVEPOINT is_canary");
    return false;
  }
  (void)tx.Exec(ctx, "RELEASE SAVEPOINT is_canary");
  return *in;
}

// A null ladder skips the ladder and beta steps only; overrides and floors still apply.
Result<std::optional<ReleaseOffer>> resolveComponent(const Context& ctx, store::Tx& tx,
                                                     const releasemanifest::Ladder* ladder,
                                                     const OrgID& org_id,
                                                     std::string_view component, bool canary,
                                                     std::string_view ring, Time now) {
  namespace db = store::db;
  // The two ring names can differ: "lab" reads the ladder and floors as "main" but its pins as
  // "lab", while "default" becomes "main" for both.
  std::string lring(offers::ladderRing(ring)), pring(offers::pinRing(ring)), comp(component),
      org(org_id);
  std::optional<ReleaseOffer> offer;

  Result<db::LiveReleaseOverride> pin = db::GetLiveReleaseOverride(
      ctx, tx, {.org_id = org_id, .component = comp, .ring = pring, .now = now});
  // No row is the normal case of no override; any other error ends the resolution.
  if (!pin && !Is(pin.error(), store::kErrNoRows)) return Fail(pin.error());
  // A canary-level override is passed over for other devices, which then go on to the ladder.
  if (pin && (pin->signing_level == "release" || canary))
    offer = ReleaseOffer{.component = comp,
                         .version = pin->version,
                         .manifest_url = pin->manifest_url,
                         .source = "override"};

  // Asked only without an override, so an override may hold a ring below the ladder: 1.3.0 stays
  // although the ladder has reached 1.4.0, unless a floor or beta lifts it.
  if (!offer && ladder)
    if (std::optional<releasemanifest::LadderRelease> r = ladder->Reached(comp, lring, now))
      offer = ReleaseOffer{.component = comp,
                           .version = r->version,
                           .manifest_url = r->manifest_url,
                           .source = "ladder"};

  std::vector<db::ReleaseFloorRow> floors = KORVEL_TRY(
      db::ListReleaseFloorReached(ctx, tx, {.component = comp, .ring = lring, .now = now}));
  const db::ReleaseFloorRow* floor = nullptr;
  // Picks the highest by version order, whatever order the rows come in: 1.10.0 beats 1.2.0. The
  // pointer refers into floors, which must stay unchanged until it is used.
  for (const db::ReleaseFloorRow& f : floors)
    if (!floor || VersionLess(floor->version, f.version)) floor = &f;
  // Applies to overrides too: 1.3.0 with a floor of 1.4.2 becomes 1.4.2 with source "floor".
  if (floor)
    offers::raise(offer, {.component = comp,
                          .version = floor->version,
                          .manifest_url = floor->manifest_url,
                          .source = "floor"});

  // Comes after the floor, so a canary gets the highest of the three; the beta can also be the
  // only offer.
  if (canary && ladder)
    if (std::optional<releasemanifest::LadderBeta> b = ladder->BetaFor(comp))
      offers::raise(offer, {.component = comp,
                            .version = b->version,
                            .manifest_url = b->manifest_url,
                            .source = "beta"});

  if (!offer) return offer;
  db::ReleaseWithheldRow held =
      KORVEL_TRY(db::ReleaseWithheld(ctx, tx,
                                     {.org_id = org_id,
                                      .component = comp,
                                      .ring = pring,
                                      .version = std::string(offers::bare(offer->version))}));
  // A halt is named first when both apply. The version stays in the offer, so callers must look at
  // withheld themselves.
  if (held.halted)
    offer->withheld = "halted";
  else if (held.suppressed)
    offer->withheld = "suppressed";
  return offer;
}

Result<std::map<std::string, ReleaseOffer>> ResolveRing(const Context& ctx, store::Tx& tx,
                                                        const OrgID& org, std::string_view ring,
                                                        bool canary, Time now) {
  // Read once, so both components are resolved from the same ladder.
  std::optional<releasemanifest::Ladder> ladder = KORVEL_TRY(CurrentLadder(ctx, tx));
  std::map<std::string, ReleaseOffer> out;
  for (std::string_view comp : kReleaseComponents) {
    std::optional<ReleaseOffer> o = KORVEL_TRY(
        resolveComponent(ctx, tx, ladder ? &*ladder : nullptr, org, comp, canary, ring, now));
    if (o) out.emplace(std::string(comp), std::move(*o));
  }
  return out;
}

Result<DeviceOffers> ResolveDevice(const Context& ctx, store::Tx& tx, const OrgID& org, Time now,
                                   const store::db::Device& d) {
  std::string ring = KORVEL_TRY(EffectiveRing(ctx, tx, org, d.ring));
  // Parsed before the canary check so that a malformed key id surfaces as an error; IsCanary would
  // turn a failed read into a plain false.
  std::optional<KeyID> kid = KORVEL_TRY(ids::KnownOrNone<KeyID>("key id", d.kid));
  bool canary = IsCanary(ctx, tx, org, kid);
  DeviceOffers out{.canary = canary};
  out.offers = KORVEL_TRY(ResolveRing(ctx, tx, org, ring, canary, now));
  return out;
}

}  // namespace korvel::core
