// The org upkeep jobs: dormancy, the ledger's retention, the three time
// limits of other parts (home re-asks, API key expiry, outside-local
// approvals) and the instance's audit anchor.
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/sha256.h"
#include "core/access/outsidelocalswitch.h"
#include "core/access/tech_sweep.h"
#include "core/core.h"
#include "core/fleet/checkin.h"
#include "core/org/settings.h"
#include "core/people/apikeys.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "jobs/rollup_state.h"
#include "jobs/runner.h"
#include "store/conn.h"
#include "store/db/audit.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/store.h"

namespace korvel::jobs {
namespace upkeep {

namespace db = store::db;
using std::chrono::days;

// Ledger retention: certificates and events are kept 30 days.
constexpr days kRetention{30};

// The event codes the roll-up counts.
const std::vector<std::string> kRolledUp = {
    "apply_rolled_back", "doc_refused",   "ca_refused",     "trust_refused",
    "names_refused",     "tls_refused",   "handoff_failed", "handoff_apply_failed",
    "handoff_refused",   "update_failed", "route_shadowed",
};

// A positive integer setting, else the default.
int64_t Positive(const core::SettingsMap& m, std::string_view key, int64_t fallback) {
  // A stored -5 with a fallback of 3 gives 3. The fallback itself isn't checked, so a caller that
  // passes 0 can get 0 back.
  int64_t v = core::SettingInt(m, key, fallback);
  return v > 0 ? v : fallback;
}

}  // namespace upkeep

// Measures every org against one instant, read before the loop, and changes status, audit and
// generation through the same transaction handle.
Status Dormancy(Env& env, const Context& ctx) {
  namespace db = upkeep::db;
  Time at = env.clock().Now();
  return env.eachOrg(ctx, [&](store::Tx& tx, const OrgID&) -> Status {
    core::SettingsMap settings = KORVEL_TRY(core::Settings(ctx, tx));
    Duration org_limit =
        core::SettingDuration(settings, "dormant_after", core::kDefaultDormantAfter);
    std::vector<db::Device> devices = KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()));
    bool turned = false;
    for (const db::Device& d : devices) {
      if (d.status != DeviceStatus::kActive) continue;
      // Check-in honours a device's own limit; so does the job, or it would
      // put to sleep a device that check-in keeps awake.
      Duration limit = core::OwnDormantLimit(d).value_or(org_limit);
      // A device never seen is aged from its creation; otherwise the sighting decides, however old
      // the device is.
      Time seen = d.last_seen.value_or(d.created_at);
      // A device exactly at its limit stays active.
      if (at - seen <= limit) continue;
      KORVEL_TRY(db::SetDeviceStatus(ctx, tx, {tx.Org(), d.id, "dormant"}));
      core::Audit(ctx, tx, "system:dormancy", "device.dormant", d.id);
      turned = true;
    }
    // One bump covers all the devices turned in the org, and a pass that turns none leaves the
    // generation alone.
    if (turned) KORVEL_TRY(core::Bump(ctx, tx));
    return Ok();
  });
}

// Three clean-ups per org with different cut-offs: certificates and events go 30 days after their
// time, blocklist rows as soon as theirs has passed.
Status LedgerCompact(Env& env, const Context& ctx) {
  namespace db = upkeep::db;
  Time at = env.clock().Now();
  return env.eachOrg(ctx, [&](store::Tx& tx, const OrgID&) -> Status {
    std::vector<std::string> expired =
        KORVEL_TRY(db::ListExpiredCerts(ctx, tx, {tx.Org(), at - upkeep::kRetention}));
    for (const std::string& fp : expired) {
      // The archive step gets only the fingerprint, so it has to come while the certificate's row
      // still exists.
      KORVEL_TRY(db::ArchiveCert(ctx, tx, {tx.Org(), fp}));
      KORVEL_TRY(db::DeleteCert(ctx, tx, {tx.Org(), fp}));
    }
    int64_t unblocked = KORVEL_TRY(db::DeleteExpiredBlocklist(ctx, tx, {tx.Org(), at}));
    // Decided before the events are deleted, because dropping old events alone must not move the
    // generation.
    if (!expired.empty() || unblocked > 0) KORVEL_TRY(core::Bump(ctx, tx));
    KORVEL_TRY(db::DeleteOldEvents(ctx, tx, {tx.Org(), at - upkeep::kRetention}));
    return Ok();
  });
}

Status HomeReask(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(liveOrgs(env, ctx));
  return env.eachOrgPass("home-reask", ids, [&](const OrgID& org) -> Status {
    return core::ReaskOutsideTech(env.core(), ctx, org);
  });
}

Status APIKeyExpiry(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(liveOrgs(env, ctx));
  return env.eachOrgPass("api-key-expiry", ids, [&](const OrgID& org) -> Status {
    KORVEL_TRY(core::ExpireAPIKeys(env.core(), ctx, org));
    return Ok();
  });
}

// A failing org doesn't keep the others from their turn; its error comes back with the org's name
// in front. A failure to list the orgs ends the pass before any of them is touched.
Status OutsideLocalOff(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(liveOrgs(env, ctx));
  return env.eachOrgPass("outside-local-off", ids, [&](const OrgID& org) -> Status {
    return core::OutsideLocalExpire(env.core(), ctx, org);
  });
}

// Holds the roll-up lock for the whole pass, since the window is derived from the mark and the
// mark is moved at the end. Two overlapping passes would otherwise work from the same mark.
Status EventRollup(Env& env, const Context& ctx) {
  namespace db = upkeep::db;
  MutexLock l(env.rollupState().mu);
  // Read after the lock is taken: a pass that had to wait would otherwise carry a time older than
  // the mark just set.
  Time at = env.clock().Now();
  Time start = at - std::chrono::hours(1);
  const Time mark = env.rollupState().mark;
  bool marked = mark != Time{};
  // The window is the last hour, stretched back to the last good run after a gap. A mark 30
  // minutes old leaves one hour, a mark 2 hours old gives 2 hours, and one 24 hours old or more
  // gives one hour again.
  if (marked && mark < start && at - mark < std::chrono::hours(24)) start = mark;
  Status st = env.eachOrg(ctx, [&](store::Tx& tx, const OrgID& org) -> Status {
    // eachOrg runs this on the calling thread, under the roll-up lock.
    env.rollupState().mu.AssertHeld();
    core::SettingsMap settings = KORVEL_TRY(core::Settings(ctx, tx));
    int64_t line = upkeep::Positive(settings, "event_alarm_devices", 3);
    std::vector<db::RollupEventCodesRow> rows =
        KORVEL_TRY(db::RollupEventCodes(ctx, tx, {tx.Org(), start, upkeep::kRolledUp}));
    for (const db::RollupEventCodesRow& r : rows) {
      if (r.devices < line) continue;
      // Windows overlap when runs are less than an hour apart, so a code whose newest event is
      // older than the mark was already covered by the last good run.
      if (marked && r.newest < mark) continue;  // nothing new since the last good run
      env.alert(ctx, org, "device-events",
                fmt::format("{} devices reported {} ({} events) since {}", r.devices, r.code, r.n,
                            FormatRFC3339(start)));
    }
    // The fallbacks differ: an unset or non-positive replay setting becomes 3, while the check-in
    // setting becomes 0.
    KORVEL_TRY(identityAnomaly(env, ctx, tx, org,
                               upkeep::Positive(settings, "identity_replay_alarm", 3),
                               upkeep::Positive(settings, "identity_checkin_alarm", 0), start, at));
    KORVEL_TRY(grantMembersUnshared(env, ctx, tx, org, at));
    return lighthouseHeld(env, ctx, tx, org, at);
  });
  // Moves only when every org succeeded, so after a failure the next window can reach back over
  // the same events. It takes the time the pass began, which leaves events that arrive during the
  // pass newer than the mark.
  if (st) env.rollupState().mark = at;
  return st;
}

// Gathers the newest audit row of each org, then writes one instance row that holds them all with
// a hash. One unreadable head ends the job before anything is written, so an anchor never covers
// just part of the list.
Status AuditAnchor(Env& env, const Context& ctx) {
  namespace db = upkeep::db;
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  std::map<std::string, std::string> heads;  // sorted: the detail's member order
  for (const OrgID& id : ids) {
    const std::string& org = id.Text();
    Status st = env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      Result<db::GetAuditHeadRow> head = db::GetAuditHead(ctx, tx, std::optional<std::string>(org));
      // An org without audit rows is left out of the map and isn't an error.
      if (!head && Is(head.error(), store::kErrNoRows)) return Ok();
      if (!head) return Fail(head.error());
      heads[org] = fmt::format("{}:{}", head->id, HexEncode(head->hash));
      return Ok();
    });
    if (!st)
      return Fail(Error::Wrapped(
          fmt::format("audit-anchor: org {} head: {}", org, st.error().text()), st.error()));
  }
  // Encoded once, and the same string is both stored and hashed. Whoever checks the hash has to
  // rebuild this exact text, with sorted orgs and the encoder's spacing.
  std::string detail = json::Marshal(heads);
  Digest sum = Sha256(detail);
  Bytes hash(sum.begin(), sum.end());
  Time at = env.clock().Now();
  return env.core().DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    // No org marks the row as the instance's. The hash covers the detail alone, and prev_hash is
    // left empty.
    KORVEL_TRY(db::InsertAudit(ctx, tx,
                               {.org_id = std::nullopt,
                                .ts = at,
                                .actor = "system:audit-anchor",
                                .verb = "audit.anchor",
                                .subject = "instance",
                                .detail = json::RawJson{detail},
                                .prev_hash = std::nullopt,
                                .hash = hash}));
    return Ok();
  });
}

}  // namespace korvel::jobs
