// The finding jobs: the certificate findings and the NAT and egress
// findings raised as alarms, and the three per-org checks the event roll-up
// runs in its org transaction (identity anomalies, grants that stopped
// serving tagged machines, machines held without a lighthouse).
#include <fmt/format.h>

#include <boost/describe.hpp>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/device_state.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/egress/egress_gate.h"
#include "core/fleet/certwatch.h"
#include "core/fleet/doctor.h"
#include "core/netpolicy/grant_unshared.h"
#include "core/service/audit.h"
#include "core/service/finding.h"
#include "jobs/rollup_state.h"
#include "jobs/runner.h"
#include "protocol/records.h"
#include "store/db/audit.h"
#include "store/db/devices.h"
#include "store/db/identity.h"
#include "store/store.h"

namespace korvel::jobs {
namespace findings {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The finding's code becomes the alarm kind and its Subject the alarm's subject, so two findings
// of one org that differ in either reach the alarm layer as different alarms.
void Raise(Env& r, const Context& ctx, const OrgID& org, const std::vector<core::Finding>& found) {
  for (const core::Finding& f : found) r.alertAs(ctx, org, f.code, f.Subject, f.detail);
}

// The detail of a grant.members_unshared line.
struct Members {
  std::vector<std::string> members;
};
// The JSON codec sees only the fields listed here, so a field added to the struct must be added to
// this list as well.
BOOST_DESCRIBE_STRUCT(Members, (), (members))

}  // namespace findings

Status CertWatch(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  for (const OrgID& id : ids) {
    Result<std::vector<core::Finding>> found = core::CertFindings(env.core(), ctx, id);
    // An org may vanish between the listing and this read, and that is skipped. Any other error
    // ends the run: earlier orgs have already been raised, later ones aren't looked at.
    if (!found && Is(found.error(), store::kErrNoSuchOrg)) continue;
    if (!found) return Fail(Error::Prefix("org " + id.Text(), found.error()));
    std::vector<core::Finding> problems;
    // Findings of other severities are dropped and raise no alarm.
    for (core::Finding& f : *found)
      if (f.severity == "problem") problems.push_back(std::move(f));
    findings::Raise(env, ctx, id, problems);
  }
  return Ok();
}

Status NATCapacity(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  for (const OrgID& id : ids) {
    Result<std::vector<core::Finding>> nat = core::NATFindings(env.core(), ctx, id);
    if (!nat && Is(nat.error(), store::kErrNoSuchOrg)) continue;
    if (!nat) return Fail(Error::Prefix("org " + id.Text(), nat.error()));
    // Both reads finish before anything is raised, so an egress error leaves this org's NAT
    // findings unraised in this run too. Severity isn't filtered here, unlike in CertWatch.
    Result<std::vector<core::Finding>> egress = core::EgressFindings(env.core(), ctx, id);
    if (!egress) return Fail(Error::Prefix(fmt::format("org {}: egress", id), egress.error()));
    findings::Raise(env, ctx, id, *nat);
    findings::Raise(env, ctx, id, *egress);
  }
  return Ok();
}

Status identityAnomaly(Env& env, const Context& ctx, store::Tx& tx, const OrgID& id,
                       int64_t replay_line, int64_t checkin_line, Time window_start, Time at) {
  namespace db = store::db;
  const std::string& org = id.Text();
  // Activity is counted in whole hours, so a window starting at 10:25 reads from 10:00 and takes
  // in the full bucket it falls into.
  Time hour = std::chrono::floor<std::chrono::hours>(window_start);
  std::vector<db::IdentityActivitySinceRow> rows = KORVEL_TRY(
      db::IdentityActivitySince(ctx, tx, {id, hour, static_cast<int32_t>(checkin_line)}));
  for (const db::IdentityActivitySinceRow& r : rows) {
    std::string h = FormatRFC3339(r.hour);
    // A checkin_line of 0 or less turns the check-in test off, while a single blocked-cert
    // check-in pages whatever the lines are. Replays page from the line itself, not just above it.
    bool pages = r.replays >= replay_line || (checkin_line > 0 && r.checkins >= checkin_line) ||
                 r.blocked_cert_checkins > 0;
    if (!pages) {
      Logf(
          "identity: org {} device {} ({}): {} signed replay refusals in the hour from {} (below "
          "the page line {})",
          org, r.device_id, r.name, r.replays, h, replay_line);
      continue;
    }
    // The insert doubles as the test for a repeat. Successive roll-ups read the same hour again,
    // and the org/device/hour key lets each device page once per hour bucket.
    if (!env.rollupState().identityPaged.insert(org + "/" + r.device_id + "/" + h).second) continue;
    if (r.blocked_cert_checkins == 0)
      env.alert(ctx, id, "identity-anomaly",
                fmt::format("device {} ({}) in the hour from {}: {} signed replay refusals, {} "
                            "check-ins: two boxes may hold its identity key (a VM cloned after "
                            "enrolment?). Nothing was revoked: find the real box, then revoke and "
                            "re-enrol the other (decision 413)",
                            r.name, r.device_id, h, r.replays, r.checkins));
    else
      env.alert(
          ctx, id, "identity-anomaly",
          fmt::format("device {} ({}) in the hour from {}: {} check-ins reported an old cert "
                      "blocked when a tag came off it ({} signed replay refusals, {} check-ins): "
                      "another box holds its identity key, and when that box confirmed the new "
                      "cert first, the real device was off the overlay until its next check-in. "
                      "Nothing was revoked: find the real box, then revoke and re-enrol the "
                      "other (decisions 413, 445)",
                      r.name, r.device_id, h, r.blocked_cert_checkins, r.replays, r.checkins));
  }
  std::string prefix = org + "/";
  // The set is ordered, so the walk starts at this org's first key and stops at the first foreign
  // one; the slash in the prefix keeps ids that merely start alike apart. Marks from before the
  // hour are dropped, since the query above no longer returns those buckets: with hour 10:00, a
  // 09:00 mark goes and a 10:00 mark stays. A key whose time can't be parsed goes too.
  for (auto it = env.rollupState().identityPaged.lower_bound(prefix);
       it != env.rollupState().identityPaged.end() && it->starts_with(prefix);) {
    Result<Time> t = ParseRFC3339(std::string_view(*it).substr(it->rfind('/') + 1));
    if (!t || *t < hour)
      it = env.rollupState().identityPaged.erase(it);
    else
      ++it;
  }
  return db::PruneIdentityActivity(ctx, tx, {id, at - std::chrono::days(7)});
}

Status grantMembersUnshared(Env& env, const Context& ctx, store::Tx& tx, const OrgID& org,
                            Time at) {
  namespace db = store::db;
  std::vector<core::GrantUnshared> found = KORVEL_TRY(core::UnsharedTagMembers(ctx, tx, at));
  for (const core::GrantUnshared& g : found) {
    // The audit log is the memory here. Counting from the zero time covers all of it, so a grant
    // with an earlier line is not alerted again, even after a restart.
    int64_t told = KORVEL_TRY(
        db::CountAuditSince(ctx, tx, {tx.OrgText(), "grant.members_unshared", g.grant, Time{}}));
    if (told > 0) continue;
    env.alert(ctx, org, "grant-members-unshared",
              g.UnsharedText() + "; `korvel doctor` lists them");
    // Written through the transaction that the count above reads from, and it is this line that
    // silences the grant in later runs.
    core::Audit(ctx, tx, "system:event-rollup", "grant.members_unshared", g.grant,
                findings::Members{g.members});
  }
  return Ok();
}

Status lighthouseHeld(Env& env, const Context& ctx, store::Tx& tx, const OrgID& id, Time at) {
  namespace db = store::db;
  const std::string& org = id.Text();
  std::vector<db::HeldWithoutLighthouseRow> rows =
      KORVEL_TRY(db::HeldWithoutLighthouse(ctx, tx, {id, at - std::chrono::days(7)}));
  std::set<std::string> seen;
  for (const db::HeldWithoutLighthouseRow& r : rows) {
    std::string key = org + "/" + r.id;
    // Recorded before any check, so a device whose health can't be parsed or that doesn't page now
    // still keeps its mark in the clean-up below.
    seen.insert(key);
    protocol::Health h;
    if (!json::Unmarshal(r.health.text, &h)) continue;
    if (h.lighthouse_ok) {
      // Forgetting a recovered device lets it page again if the same config later loses its
      // lighthouse.
      env.rollupState().heldPaged.erase(key);
      continue;
    }
    const DeviceStatus status = KORVEL_TRY(ParseEnum<DeviceStatus>(r.status));
    // The device must have been seen within the last 2 h and at least 1 h after the hold. Held at
    // 09:00 and seen at 10:00, it pages until 12:00; last seen at 09:40, it doesn't. A device
    // never seen doesn't page.
    bool pages = status == DeviceStatus::kActive && r.last_seen &&
                 at - *r.last_seen <= std::chrono::hours(2) &&
                 *r.last_seen - r.held_at >= std::chrono::hours(1);
    if (!pages) continue;
    // The hold time is compared as well as the key, so one hold pages once and a later hold on the
    // same device pages anew.
    if (auto it = env.rollupState().heldPaged.find(key);
        it != env.rollupState().heldPaged.end() && it->second == r.held_at)
      continue;
    env.rollupState().heldPaged[key] = r.held_at;
    env.alert(ctx, id, "lighthouse-held",
              fmt::format("device {} ({}) applied a config with no lighthouse answering at {} and "
                          "still reports lighthouse_ok=false: check that config keeps a lighthouse "
                          "reachable (decision 233)",
                          r.name, r.id, FormatRFC3339(r.held_at)));
  }
  std::string prefix = org + "/";
  // Removes this org's marks for devices the query no longer returns, so the map doesn't keep
  // growing. Erase returns the next iterator, which keeps the loop valid.
  for (auto it = env.rollupState().heldPaged.lower_bound(prefix);
       it != env.rollupState().heldPaged.end() && it->first.starts_with(prefix);)
    it = seen.contains(it->first) ? std::next(it) : env.rollupState().heldPaged.erase(it);
  return Ok();
}

}  // namespace korvel::jobs
