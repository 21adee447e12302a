/*
 * Turns device failure reports into rows and builds an org's release status by merging its device
 * census with the offers of each ring. GetReleaseStatus lays down the records that have an offer
 * first and then adds the census to the same list, so that targets are already in place when
 * devices are compared with them. The CoreReleases methods pass the caller's transaction on to the
 * free functions, except ResolveDevice, which takes a Store and runs its work through InOrg.
 */
#include "core/release/failures.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "core/fleet/ladder.h"
#include "core/ports/releases.h"
#include "core/release/offers.h"
#include "protocol/records.h"
#include "store/store.h"

namespace korvel::core {

namespace failures {

namespace db = store::db;

// Census rows under "default" and "main" end up in one record; every other name passes through
// unchanged.
std::string ringName(std::string_view r) { return r == "default" ? "main" : std::string(r); }

// Drops a single leading "v" and normalises nothing else: "v1.4.0" equals "1.4.0", but "1.4" and
// "1.4.0" stay different.
std::string_view bare(std::string_view v) {
  if (v.starts_with("v")) v.remove_prefix(1);
  return v;
}

// The records of (component, ring) in the order they were made.
class records {
 public:
  // Finds the record or appends an empty one. The reference points into the vector, and a later
  // call that appends may move the elements, so finish with it before calling again.
  RingRelease& at(std::string_view component, const std::string& ring) {
    for (RingRelease& r : list_)
      if (r.component == component && r.ring == ring) return r;
    list_.push_back({.component = std::string(component), .ring = ring});
    return list_.back();
  }
  // Moves the list out, so it comes last.
  std::vector<RingRelease> take() { return std::move(list_); }

 private:
  std::vector<RingRelease> list_;
};

}  // namespace failures

Status RecordReleaseFailure(const Context& ctx, store::Tx& tx, const OrgID& org,
                            const DeviceID& device, std::string_view detail, Time at) {
  namespace db = store::db;
  protocol::UpdateFailed f;
  if (!protocol::ParseUpdateFailed(detail, &f)) return Ok();
  // A repeat of the same release goes to the same row, and reports may arrive out of time order.
  KORVEL_TRY(db::RecordReleaseFailure(ctx, tx,
                                      {.org_id = org,
                                       .device_id = device,
                                       .component = f.kind,
                                       .version = f.version,
                                       .counter = f.counter,
                                       .first_at = at,
                                       .detail = f.detail}));
  // Trimming after the insert counts the new row too: a device at 32 rows that reports another
  // distinct failure loses its oldest.
  return db::TrimReleaseFailures(
      ctx, tx, {.org_id = org, .device_id = device, .limit = kReleaseFailuresPerDevice});
}

Result<ReleaseStatus> GetReleaseStatus(const Context& ctx, store::Tx& tx, const OrgID& org,
                                       const RingOffers& offers) {
  namespace db = store::db;
  using failures::ringName;
  std::vector<db::DeviceVersionCensusRow> census =
      KORVEL_TRY(db::DeviceVersionCensus(ctx, tx, org));
  ReleaseStatus out;
  out.failures = KORVEL_TRY(db::ReleaseFailuresByVersion(ctx, tx, org));
  failures::records recs;
  // With an empty function no targets are set: records come from the census alone and on_target
  // stays 0.
  if (offers) {
    // This order is the order of the answer. Other census rings follow as they are first met, once
    // each, because the search also sees names already appended.
    std::vector<std::string> rings{"canary", "early", "main", "late"};
    for (const db::DeviceVersionCensusRow& r : census)
      if (std::string n = ringName(r.ring); std::find(rings.begin(), rings.end(), n) == rings.end())
        rings.push_back(n);
    for (const std::string& ring : rings) {
      // An error for one ring fails the whole status.
      std::map<std::string, ReleaseOffer> got = KORVEL_TRY(offers(ring));
      for (std::string_view component : {"agent", "dadaze"}) {
        auto o = got.find(std::string(component));
        // No record is made here for a missing offer; the ring still shows up below if devices are
        // on it.
        if (o == got.end()) continue;
        RingRelease& rec = recs.at(component, ring);
        rec.target = o->second.version;
        rec.source = o->second.source;
        // "halted" and "suppressed" both become true; the reason itself is not kept.
        rec.withheld = !o->second.withheld.empty();
      }
    }
  }
  for (const db::DeviceVersionCensusRow& r : census) {
    // The pairs refer to the row's own strings. The first pair spells out its type so that the
    // braced second one can convert to it.
    for (auto [component, version] :
         {std::pair<std::string_view, const std::string&>{"agent", r.agent_version},
          {"dadaze", r.dadaze_version}}) {
      RingRelease& rec = recs.at(component, ringName(r.ring));
      // Added, not assigned: several census rows, such as two agent versions on one ring, fall
      // into one record.
      rec.devices += r.devices;
      rec.versions[version] += r.devices;
      // Without the empty checks, a record with no target would count devices with no version as
      // on target. With target "v1.4.0", a row of 2 devices on "1.4.0" adds 2.
      if (!rec.target.empty() && !version.empty() &&
          failures::bare(rec.target) == failures::bare(version))
        rec.on_target += r.devices;
    }
  }
  out.rings = recs.take();
  return out;
}

Result<bool> CoreReleases::IsCanary(const Context& ctx, store::Tx& tx, const OrgID& org,
                                    const std::optional<KeyID>& kid) const {
  // The core:: prefix matters in these forwarders: the bare name would find the member itself.
  // This one never returns an error, since the free function answers false when its read fails.
  return core::IsCanary(ctx, tx, org, kid);
}

Result<std::map<std::string, ReleaseOffer>> CoreReleases::ResolveRing(const Context& ctx,
                                                                      store::Tx& tx,
                                                                      const OrgID& org,
                                                                      std::string_view ring,
                                                                      bool canary, Time now) const {
  return core::ResolveRing(ctx, tx, org, ring, canary, now);
}

Result<std::optional<ReleaseLadder>> CoreReleases::CurrentLadder(const Context& ctx,
                                                                 store::Tx& tx) const {
  std::optional<Ladder> l = KORVEL_TRY(core::CurrentLadder(ctx, tx));
  if (!l) return std::optional<ReleaseLadder>();
  // Only the version and the expiry cross the port, not the releases.
  return std::optional<ReleaseLadder>(
      ReleaseLadder{.version = l->version, .expires_at = l->expires_at});
}

Result<ReleaseStatus> CoreReleases::GetReleaseStatus(const Context& ctx, store::Tx& tx,
                                                     const OrgID& org,
                                                     const RingOffers& offers) const {
  return core::GetReleaseStatus(ctx, tx, org, offers);
}

Status CoreReleases::RecordReleaseFailure(const Context& ctx, store::Tx& tx, const OrgID& org,
                                          const DeviceID& device, std::string_view detail,
                                          Time at) const {
  return core::RecordReleaseFailure(ctx, tx, org, device, detail, at);
}

Result<DeviceOffers> CoreReleases::ResolveDevice(const Context& ctx, store::Store& db,
                                                 const OrgID& org, Time now,
                                                 const store::db::Device& device) const {
  DeviceOffers offers;
  KORVEL_TRY(db.InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    offers = KORVEL_TRY(core::ResolveDevice(ctx, tx, org, now, device));
    return Ok();
  }));
  // Reached only when InOrg succeeded, so offers from a failed transaction are not returned.
  return offers;
}

void InitRelease(Core& c) {
  if (c.Releases == ports::NoReleases()) c.Releases = std::make_shared<CoreReleases>();
}

}  // namespace korvel::core
