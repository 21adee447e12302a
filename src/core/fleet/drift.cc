/*
 * Compares what each active device reports having applied with what was last sent to it, and sorts
 * the devices into bands by when they were last seen. driftReport does the whole pass in the
 * caller's transaction, and TrackDrift runs it with writing on. When a drift began and when the
 * device could first have picked the document up carry over between runs only in the stored drift
 * rows, so a run that doesn't write relies on what an earlier writing run left. StragglerFinding
 * and Summary turn a finished report into text and touch no store.
 */
#include "core/fleet/drift.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/doc_kind.h"
#include "base/json.h"
#include "core/core.h"
#include "core/fleet/certwatch.h"
#include "core/org/orgs.h"
#include "core/org/settings.h"
#include "protocol/records.h"
#include "store/db/devices.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace drift {

using std::chrono::hours;
using std::chrono::minutes;

// ageBucket returns positions in this list, so its order and length must change together with that
// function.
constexpr std::array<std::string_view, 6> kBands = {"<15m", "<2h", "<24h", "<7d", ">=7d", "never"};
// The kinds compared only where control recorded a sent document; "trust"
// is compared for every machine.
constexpr std::array<DocKind, 6> kRendered = {DocKind::kCert, DocKind::kConfig,    DocKind::kNames,
                                              DocKind::kNft,  DocKind::kSplashTls, DocKind::kTls};
constexpr auto kDefaultAlarm = hours(1);
// Inclusive: a device seen exactly 45 minutes ago can still be a straggler. One silent for longer
// isn't checking in, so it only counts as drifting.
constexpr auto kStragglerSeen = minutes(45);

using Key = std::pair<std::string, std::string>;  // device id, kind

struct Sent {
  std::string fp;
  Time at{};
};

// For trust both sides are epoch numbers written as text, so one string comparison serves every
// kind.
struct Compared {
  std::string kind;
  std::string desired;
  std::string observed;
  Time sent{};
};

}  // namespace drift

int ageBucket(std::optional<Time> last_seen, Time now) {
  using namespace std::chrono;
  if (!last_seen) return 5;
  // A last_seen later than now gives a negative age, which falls in band 0.
  auto age = now - *last_seen;
  if (age < minutes(15)) return 0;
  if (age < hours(2)) return 1;
  if (age < hours(24)) return 2;
  if (age < hours(24 * 7)) return 3;
  return 4;
}

Result<Convergence> driftReport(const Context& ctx, store::Tx& tx, Time now, bool write) {
  using namespace drift;
  const std::string& org = tx.OrgText();
  auto devices = KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()));
  auto gens = KORVEL_TRY(db::ListDocGens(ctx, tx, org));
  auto rows = KORVEL_TRY(db::ListDeviceDrift(ctx, tx, org));
  auto trust = db::GetCurrentTrustSince(ctx, tx, org);
  // Fails before any device is looked at, so an org without a trust document gets this error even
  // when it has no devices.
  if (!trust) return Fail(Error::Prefix("core: no current trust doc", trust.error()));
  Duration alarm =
      SettingDuration(KORVEL_TRY(Settings(ctx, tx)), "drift_alarm_after", kDefaultAlarm);

  std::map<Key, Sent> sent;
  for (db::ListDocGensRow& g : gens) sent[{g.device_id, g.kind}] = {std::move(g.fp), g.updated_at};
  std::map<Key, db::DeviceDrift> kept;
  // The key is copied from r before the assignment moves r's contents out.
  for (db::DeviceDrift& r : rows) kept[{r.device_id, r.kind}] = std::move(r);

  Convergence out;
  // All bands exist before the loop, so the index from ageBucket is in range and empty bands still
  // appear in the report.
  for (std::string_view b : kBands) out.buckets.push_back({.seen = std::string(b)});
  for (const db::Device& d : devices) {
    // Drift rows of a device that isn't active are neither updated nor deleted here.
    if (d.status != DeviceStatus::kActive) continue;
    AgeBucket& band = out.buckets[ageBucket(d.last_seen, now)];
    // Without a report there is nothing to compare; drift rows the device already has stay as they
    // are.
    if (!d.have) {
      band.unknown++;
      continue;
    }
    protocol::Have have;
    if (Status st = json::Unmarshal(d.have->text, &have); !st)
      return Fail(Error::Prefix("device " + d.id + ": have", st.error()));

    std::vector<Compared> compared;
    for (DocKind kind : kRendered) {
      auto it = sent.find({d.id, Text(kind)});
      if (it == sent.end()) continue;
      compared.push_back({Text(kind), it->second.fp, have.FP(kind), it->second.at});
    }
    compared.push_back(
        {"trust", std::to_string(trust->epoch), std::to_string(have.trust), trust->updated_at});
    // Sorting here puts the kinds in docs in order, since they are appended in this sequence.
    std::ranges::sort(compared, {}, &Compared::kind);

    std::vector<std::string> docs;
    std::optional<Time> earliest;
    for (const Compared& k : compared) {
      auto row = kept.find({d.id, k.kind});
      if (k.desired == k.observed) {
        if (write && row != kept.end())
          KORVEL_TRY(db::DeleteDeviceDrift(
              ctx, tx, {.org_id = tx.Org(), .device_id = d.id, .kind = k.kind}));
        continue;
      }
      // A new drift starts now; a known one keeps its first start, even when the desired or
      // observed value has changed since.
      Time since = now;
      std::optional<Time> offered;
      if (row != kept.end()) {
        since = row->second.drift_since;
        offered = row->second.offered_at;
      }
      // A check-in strictly after the send counts as the offer. A recorded offer wins, so sending
      // a newer document doesn't restart the alarm: sent 10:00, seen 12:50 gives 12:50, and a
      // resend at 13:30 leaves it there.
      if (!offered && d.last_seen && *d.last_seen > k.sent) offered = d.last_seen;
      if (write)
        KORVEL_TRY(db::UpsertDeviceDrift(ctx, tx,
                                         {.org_id = tx.Org(),
                                          .device_id = d.id,
                                          .kind = k.kind,
                                          .desired_fp = k.desired,
                                          .observed_fp = k.observed,
                                          .drift_since = since,
                                          .offered_at = offered}));
      docs.push_back(k.kind);
      if (offered && (!earliest || *offered < *earliest)) earliest = offered;
    }
    // A device counts once, however many of its kinds drift.
    if (docs.empty()) {
      band.converged++;
      continue;
    }
    band.drifting++;
    // The gap runs from the earliest offer to the last check-in, not to now. An offer first
    // derived in this run equals last_seen and gives a gap of zero, so a positive alarm needs an
    // offer stored by an earlier run. Offered 12:50 and seen 13:55 is 65 minutes, past a one-hour
    // alarm.
    if (earliest && d.last_seen && now - *d.last_seen <= kStragglerSeen &&
        *d.last_seen - *earliest >= alarm)
      out.stragglers.push_back({.id = d.id,
                                .kind = Text(d.kind),
                                .docs = std::move(docs),
                                .since = *earliest,
                                .last_seen = *d.last_seen});
  }
  // Stable, so devices with the same offer time keep the order in which they were listed.
  std::ranges::stable_sort(out.stragglers, {}, &Straggler::since);
  return out;
}

Result<Convergence> TrackDrift(Core& c, const Context& ctx, const OrgID& org) {
  Time now = Clock(c);
  Convergence out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    out = KORVEL_TRY(driftReport(ctx, tx, now, true));
    return Ok();
  }));
  return out;
}

std::optional<Finding> StragglerFinding(const Convergence& r) {
  if (r.stragglers.empty()) return std::nullopt;
  std::vector<std::string> items;
  for (const Straggler& s : r.stragglers) {
    std::string docs;
    for (size_t i = 0; i < s.docs.size(); ++i) docs += (i ? "," : "") + s.docs[i];
    items.push_back(
        fmt::format("{} {} ({}, offered {})", s.kind, s.id, docs, FormatRFC3339(s.since)));
  }
  return Finding{
      .code = "not_converging",
      .severity = "problem",
      .detail = fmt::format("{} devices keep checking in without applying what control sent: {}",
                            r.stragglers.size(), cutList(items, "; ", "; and ")),
      .next =
          "look at the devices' last_apply and events (rolled_back, failed) for why the apply "
          "doesn't take",
      .Subject = "org"};
}

std::string Summary(const Convergence& r) {
  std::string out;
  for (const AgeBucket& b : r.buckets) {
    if (b.converged == 0 && b.drifting == 0 && b.unknown == 0) continue;
    if (!out.empty()) out += "; ";
    out += fmt::format("{}: {} converged, {} drifting, {} unknown", b.seen, b.converged, b.drifting,
                       b.unknown);
  }
  return out;
}

}  // namespace korvel::core
