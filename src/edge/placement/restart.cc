/*
 * Carries out an operator's or org admin's request to re-place or restart one hosted instance, and
 * words the message for a restart that got stuck. Both actions read the hosts first, then open one
 * org transaction in which lockTarget locks the placements and refuses unfit targets. The change
 * and its audit record commit together there. A replace goes on to mint after that commit, while a
 * restart only stores a higher number for the host to act on. restartStuck later compares that
 * number with the one the host reports as handled.
 */
#include <fmt/format.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <chrono>
#include <utility>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "base/placement_kind.h"
#include "base/rollout_state.h"
#include "core/core.h"
#include "core/edge/placement.h"
#include "core/identity/actor_role.h"
#include "core/ports/edge_plane.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "edge/placement/reconciler.h"
#include "store/db/devices.h"
#include "store/db/edge.h"
#include "store/db/models_devices.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::edge::placement {

namespace restarts {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Only the wait text of Restart's refusal uses this ("at most 5m0s"); restartInFlight decides what
// is in flight, so the two have to agree for the text to hold.
constexpr Duration kInFlight = seconds(300);
// An unhandled restart is reported from 300 s on, that bound included, and nothing is reported
// from one hour on, that bound excluded: silent at 299 s, a message at 432 s, silent again at 3600
// s.
constexpr Duration kStuckFrom = seconds(300);
constexpr Duration kStuckUntil = hours(1);
constexpr Duration kOrgRoleWindow = minutes(10);
constexpr Duration kOrgRoleDay = hours(24);
// Must stay at least 1, because orgRoleChecks indexes the restart times with this value less one.
constexpr int64_t kOrgRolePerDay = 6;

// The calling action's words in lockTarget's refusals.
struct words {
  // Each is a sentence part: done ends "only an active org's instances are", never explains an
  // unknown device, notLive follows "isn't live", and unusable ends the refusal about the host.
  std::string_view done, never, notLive, unusable;
};
constexpr words kReplaceWords{"re-placed", "edge replace never revokes anything else",
                              "(revoked, or a re-place already in flight)",
                              "a new instance would wait for it"};
constexpr words kRestartWords{"restarted", "edge restart never touches anything else",
                              "(revoked, or a re-place in flight)", "nothing would restart it"};

// The checked target, valid inside the transaction that made it.
struct locked {
  db::Org org;
  std::vector<row> ps;
  // Equal to ps.size() while nothing has matched; lockTarget returns a value only past that state,
  // so target() is valid on what callers get. An index also survives a copy of the struct, which a
  // pointer into ps would not.
  size_t at = 0;  // the target's index in ps
  const row& target() const { return ps[at]; }
  core::EdgeHost host;
  // Points at the caller's map, which has to outlive this struct.
  const hostIndex* byID = nullptr;
  // Other placements of the target's kind. lockTarget refuses at the first one that isn't serving,
  // so 0 means the target is the org's only placement of its kind.
  int64_t others = 0;
};

Result<PlacementKind> checkKind(std::string_view k) {
  Result<PlacementKind> kind = ParseEnum<PlacementKind>(k);
  if (!kind) return Fail(core::Refusef("kind must be lighthouse, fedlighthouse or relay"));
  return *kind;
}

// True when the placement has a device, carries a live mark and that device is active in this org.
// A device row that isn't there answers false, while other database errors are passed on.
Result<bool> latched(const Context& ctx, store::Tx& tx, const OrgID& org, const row& p) {
  if (!p.device_id || !p.live_since) return false;
  Result<db::Device> d = db::GetDevice(ctx, tx, {.org_id = org, .id = NamedDevice(*p.device_id)});
  if (!d) {
    if (Is(d.error(), store::kErrNoRows)) return false;
    return Fail(d.error());
  }
  return d->status == DeviceStatus::kActive;
}

// Adds the host's side to latched: the host is usable and reports the instance as running. The
// device is read in the transaction, but the host data is the map read before it opened.
Result<bool> serving(const Context& ctx, store::Tx& tx, const OrgID& org, const hostIndex& hosts,
                     const row& p) {
  if (!KORVEL_TRY(latched(ctx, tx, org, p))) return false;
  auto h = hosts.find(p.host_id);
  if (h == hosts.end() || !h->second.usable) return false;
  const protocol::EdgeInstanceInfo* i = h->second.host.InstanceOf(p.id);
  return i && i->state == "running";
}

// The order of the checks decides which refusal a caller sees when several apply: org, device, own
// host, kind, rollout, live mark, host, then the siblings.
Result<locked> lockTarget(const Context& ctx, store::Tx& tx, const OrgID& org_id,
                          std::string_view device, PlacementKind kind, const hostIndex& hosts,
                          const words& w) {
  locked l{.byID = &hosts};
  Result<db::Org> org = db::GetOrg(ctx, tx, org_id);
  if (!org) {
    if (Is(org.error(), store::kErrNoRows)) return Fail(core::Refusef("no org {}", org_id));
    return Fail(org.error());
  }
  l.org = std::move(*org);
  if (l.org.status != OrgStatus::kActive)
    return Fail(core::Refusef("org {} is {}: only an active org's instances are {}", l.org.handle,
                              l.org.status, w.done));
  // The org's placements are locked together, not the target alone, since the checks below also
  // depend on the other rows' rollout state, device and live mark.
  l.ps = KORVEL_TRY(db::LockOrgPlacements(ctx, tx, std::string(org_id)));
  // The size stands for "not found" and ends the loop at the first match. A placement without a
  // device compares unequal to every name.
  l.at = l.ps.size();
  for (size_t i = 0; i < l.ps.size() && l.at == l.ps.size(); ++i)
    if (l.ps[i].device_id == device) l.at = i;
  if (l.at == l.ps.size())
    return Fail(
        core::Refusef("{} isn't a placed instance of {}: {}", device, l.org.handle, w.never));
  const row& t = l.target();
  l.host = KORVEL_TRY(
      core::GetEdgeHost(ctx, tx, KORVEL_TRY(ids::Known<DeviceID>("host id", t.host_id))));
  if (l.host.Org == l.org.id)
    return Fail(
        core::Refusef("{} runs on its org's own edge host: it isn't a hosted instance", device));
  if (t.kind != kind) return Fail(core::Refusef("{} is a {}, not a {}", device, t.kind, kind));
  // Kind doesn't matter here: a relay in a direct rollout also holds up a lighthouse restart.
  for (const row& p : l.ps)
    if (p.rollout_state == PlacementRollout::kRestarting ||
        p.rollout_state == PlacementRollout::kDirect)
      return Fail(core::Refusef("{} has a placement in a rollout ({}): wait for it to finish",
                                l.org.handle, p.rollout_state));
  // The target needs to be latched, not serving, so an instance its host reports as failed still
  // passes this check.
  if (!KORVEL_TRY(latched(ctx, tx, org_id, t)))
    return Fail(core::Refusef("{} isn't live {}: wait for it", device, w.notLive));
  auto h = hosts.find(t.host_id);
  if (h == hosts.end() || !h->second.usable)
    return Fail(core::Refusef("{}'s edge host {} isn't usable (not active or not reporting): {}",
                              device, t.host_id, w.unusable));
  // A sibling that isn't serving refuses the action even with ack_only_live, because the
  // acknowledgement isn't looked at here. With one target and one running sibling, others ends at
  // 1.
  for (const row& p : l.ps) {
    if (p.id == t.id || p.kind != t.kind) continue;
    if (!KORVEL_TRY(serving(ctx, tx, org_id, hosts, p)))
      return Fail(core::Refusef(
          "another {} of {} isn't live and running: wait for it (or re-place that one first)",
          t.kind, l.org.handle));
    ++l.others;
  }
  return l;
}

// Drops the fraction for the text only; the limits compare full times, so a printed 12:10:00 can
// stand for 12:10:00.7.
std::string utcSeconds(Time t) {
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

// Extra limits for a restart asked by the org's own Admins, run after lockTarget because they rely
// on its count of others.
Status orgRoleChecks(const Context& ctx, store::Tx& tx, const locked& l, Time now,
                     const RestartReq& req) {
  // Tested first, so the flag is refused even while another lighthouse serves.
  if (req.AckOnlyLive)
    return Fail(core::Refusef(
        "ack_only_live is the operator's: an org's only serving lighthouse is never restarted by "
        "its own Admins"));
  if (l.others == 0)
    return Fail(core::Refusef(
        "{} has no other serving lighthouse: a restart would leave its devices with none (ask "
        "Korvel)",
        l.org.handle));
  // The host can report a lighthouse as running while the external probe can't reach it, so
  // lockTarget's check alone isn't enough; a single failed probe refuses.
  for (const row& p : l.ps)
    if (p.id != l.target().id && p.kind == l.target().kind && p.probe_fails > 0)
      return Fail(
          core::Refusef("{}'s other lighthouse is failing the external probe: wait until it passes",
                        l.org.handle));
  // The code below needs these newest first: the front is the latest restart and index 5 the sixth
  // newest.
  std::vector<Time> times = KORVEL_TRY(db::OrgRoleRestartTimes(
      ctx, tx,
      {.org_id = tx.Org(),
       .since = now - std::chrono::duration_cast<std::chrono::microseconds>(kOrgRoleDay)}));
  auto since = [&](Duration d) {
    return now - std::chrono::duration_cast<std::chrono::microseconds>(d);
  };
  // Strictly later than the window's start, so a restart exactly ten minutes old no longer blocks.
  if (!times.empty() && times.front() > since(kOrgRoleWindow))
    return Fail(core::Refusef(
        "at most {} restart per {} per org: the next is allowed after {}", 1,
        FormatDuration(kOrgRoleWindow),
        utcSeconds(times.front() +
                   std::chrono::duration_cast<std::chrono::microseconds>(kOrgRoleWindow))));
  // A slot opens once the sixth newest restart leaves the window. With restarts 1, 2, 3, 4, 5 and
  // 6 hours ago, the next is allowed in 18 hours.
  if (static_cast<int64_t>(times.size()) >= kOrgRolePerDay)
    return Fail(core::Refusef(
        "at most {} restarts per 24 h per org: the next is allowed after {}", kOrgRolePerDay,
        utcSeconds(times[kOrgRolePerDay - 1] +
                   std::chrono::duration_cast<std::chrono::microseconds>(kOrgRoleDay))));
  return Ok();
}

struct replaceRequestDetail {
  std::string device, kind, ref;
  bool ack_only_live = false;
};
// The names listed become the keys of the stored audit detail, so renaming one changes the
// record's form.
BOOST_DESCRIBE_STRUCT(replaceRequestDetail, (), (device, kind, ref, ack_only_live))
struct restartDetail {
  std::string device, kind;
  int64_t seq = 0;
  std::string ref;
  bool ack_only_live = false;
};
BOOST_DESCRIBE_STRUCT(restartDetail, (), (device, kind, seq, ref, ack_only_live))

}  // namespace restarts

std::string restartStuck(const hostState& host, Time now, const row& p) {
  using namespace restarts;
  if (p.restart_seq == 0 || !p.restart_requested_at || now - *p.restart_requested_at >= kStuckUntil)
    return "";
  Duration since = now - *p.restart_requested_at;
  const protocol::EdgeInstanceInfo* found = host.host.InstanceOf(p.id);
  // An instance absent from the host's report is judged by a default record rather than skipped.
  protocol::EdgeInstanceInfo i = found ? *found : protocol::EdgeInstanceInfo{};
  if (i.restart_seq < p.restart_seq && since >= kStuckFrom)
    return fmt::format("{} {} on edge host {} hasn't handled restart {} after {} (it handled {})",
                       p.kind, p.name, p.host_id, p.restart_seq, goSeconds(since), i.restart_seq);
  // The result counts only when the numbers are equal, since a failure of restart 1 says nothing
  // about restart 2. It is reported at once, without the 300 s wait.
  if (i.restart_seq == p.restart_seq &&
      (i.restart_result == "failed" || i.restart_result == "not-listening" ||
       i.restart_result == "unknown"))
    return fmt::format("{} {} on edge host {}: restart {} {}", p.kind, p.name, p.host_id,
                       p.restart_seq, i.restart_result);
  return "";
}

Result<ReplaceResult> Reconciler::Replace(const Context& ctx, const ReplaceReq& req) {
  namespace db = store::db;
  using namespace restarts;
  const PlacementKind kind = KORVEL_TRY(checkKind(req.Kind));
  hostIndex hosts = KORVEL_TRY(hostsByID(ctx));
  row target;
  core::EdgeHost host;
  KORVEL_TRY(Core.DB->InOrg(ctx, req.Org, [&](store::Tx& tx) -> Status {
    locked l =
        KORVEL_TRY(lockTarget(ctx, tx, req.Org, req.Device.Text(), kind, hosts, kReplaceWords));
    if (l.others == 0 && !req.AckOnlyLive)
      return Fail(core::Refusef(
          "{} is {}'s only live {}: its devices lose it until the new one is live (pass "
          "ack_only_live to go ahead)",
          req.Device.Text(), l.org.handle, req.Kind));
    // Copied out because the locked struct ends with the transaction, and taken before the live
    // mark is cleared, so mint gets the row as it was read.
    target = l.target();
    host = l.host;
    // Once this commits, latched is false for the row, so a second replace or restart is refused
    // as not live.
    KORVEL_TRY(db::ClearPlacementLive(ctx, tx, {.org_id = req.Org, .id = target.id}));
    KORVEL_TRY(core::Bump(ctx, tx));
    core::Audit(ctx, tx, req.Actor, "edge.placement.replace-request", target.id,
                replaceRequestDetail{.device = req.Device.Text(),
                                     .kind = req.Kind,
                                     .ref = req.Ref,
                                     .ack_only_live = req.AckOnlyLive});
    return Ok();
  }));
  // The revocation of the hosted instance's device is the operator's own,
  // past the guards that keep org roles from revoking it.
  Context internal = core::WithActorRole(ctx, "operator");
  // Runs after the request has committed: an error here reaches the caller, but the request and
  // the cleared live mark stay. Only the host record is filled in; usable, caps and count keep
  // their defaults.
  KORVEL_TRY(mint(internal, hostState{.host = host}, true, target));
  return ReplaceResult{.org = req.Org,
                       .device = req.Device.Text(),
                       .kind = req.Kind,
                       .placement = target.id,
                       .replaced = true};
}

Result<RestartResult> Reconciler::Restart(const Context& ctx, const RestartReq& req) {
  namespace db = store::db;
  using namespace restarts;
  const PlacementKind kind = KORVEL_TRY(checkKind(req.Kind));
  if (req.OrgRole && kind != PlacementKind::kLighthouse)
    return Fail(core::Refusef(
        "an Owner or Admin restarts the org's hosted lighthouses only: ask Korvel for a "
        "federation lighthouse or relay"));
  hostIndex hosts = KORVEL_TRY(hostsByID(ctx));
  // One clock reading serves both the org role's limits and the stored request time.
  const Time t = Now();
  std::string placement;
  int64_t seq = 0;
  KORVEL_TRY(Core.DB->InOrg(ctx, req.Org, [&](store::Tx& tx) -> Status {
    locked l =
        KORVEL_TRY(lockTarget(ctx, tx, req.Org, req.Device.Text(), kind, hosts, kRestartWords));
    if (req.OrgRole) KORVEL_TRY(orgRoleChecks(ctx, tx, l, t, req));
    const row& target = l.target();
    // Can't throw, as lockTarget has already found this host in the same map.
    const hostState& h = hosts.at(target.host_id);
    const protocol::EdgeInstanceInfo* i = h.host.InstanceOf(target.id);
    bool restarts_v1 = std::find(h.caps.begin(), h.caps.end(), "edge.restart.v1") != h.caps.end();
    if (!restarts_v1 || !i || i->restart_result.empty())
      return Fail(core::Refusef(
          "{}'s edge host {} predates restarts: it needs its host rebuild (RUNBOOK §17)",
          req.Device.Text(), target.host_id));
    // A sibling just asked to restart can still be reported as running and so be counted as
    // serving; without this, both could go down together. The target's own pending restart doesn't
    // block a new one.
    for (const row& p : l.ps)
      if (p.id != target.id && p.kind == target.kind && restartInFlight(hosts, p))
        return Fail(core::Refusef("a restart of {}'s {} is in flight: wait for it (at most {})",
                                  l.org.handle, target.kind, FormatDuration(kInFlight)));
    // Only operators get this far with no others, since orgRoleChecks has refused that case.
    if (l.others == 0 && !req.AckOnlyLive)
      return Fail(core::Refusef(
          "{} is {}'s only live {}: its devices lose it while it restarts (pass ack_only_live to "
          "go ahead)",
          req.Device.Text(), l.org.handle, req.Kind));
    // Counted up from the locked row, so concurrent requests can't take the same number.
    seq = target.restart_seq + 1;
    placement = target.id;
    KORVEL_TRY(db::SetPlacementRestart(
        ctx, tx, {.org_id = req.Org, .id = target.id, .restart_seq = seq, .at = t}));
    KORVEL_TRY(core::Bump(ctx, tx));
    core::Audit(ctx, tx, req.Actor, "edge.placement.restart", target.id,
                restartDetail{.device = req.Device.Text(),
                              .kind = req.Kind,
                              .seq = seq,
                              .ref = req.Ref,
                              .ack_only_live = req.AckOnlyLive});
    return Ok();
  }));
  // Built and sent after the commit, so a refused or rolled-back restart tells nobody.
  std::string msg = fmt::format(
      "{} asked for a restart of {} {} (restart {}); its host restarts it in place at its next "
      "check-in",
      req.OrgRole ? req.Actor : "Korvel (the edge operator)", req.Kind, req.Device.Text(), seq);
  Core.Integrations->Notify(ctx, req.Org, "edge-restart", msg);
  Alarms->Alert(ctx, req.Org, "edge.instance-restart", msg);
  return RestartResult{.org = req.Org,
                       .device = req.Device.Text(),
                       .kind = req.Kind,
                       .placement = placement,
                       .seq = seq,
                       .restarted = true};
}

}  // namespace korvel::edge::placement
