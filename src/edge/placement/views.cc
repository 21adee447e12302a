#include "edge/placement/views.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "base/ids.h"
#include "base/json.h"
#include "base/placement_kind.h"
#include "base/rollout_state.h"
#include "core/core.h"
#include "core/edge/placement.h"
#include "core/ports/edge_plane.h"
#include "core/service/errors.h"
#include "edge/placement/reconciler.h"
#include "store/db/edge.h"
#include "store/db/instance.h"
#include "store/store.h"

namespace korvel::edge::placement {

namespace views {

namespace db = store::db;
using std::chrono::seconds;

constexpr Duration kStalledAfter = seconds(180);

int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<seconds>(d).count(); }

}  // namespace views

Result<RolloutStatus> GetRolloutStatus(const Context& ctx, core::Core& c, int64_t id, Time now) {
  namespace db = store::db;
  using views::wholeSeconds;
  Reconciler rec{.Core = c, .Now = [now] { return now; }};
  hostIndex hosts = KORVEL_TRY(rec.hostsByID(ctx));
  db::RolloutRow ro;
  std::vector<row> ps;
  std::map<std::string, std::string> handles;
  KORVEL_TRY(c.DB->InInstanceRead(ctx, [&](store::Tx& tx) -> Status {
    Result<db::RolloutRow> r =
        id == 0 ? db::GetLatestRollout(ctx, tx) : db::GetRollout(ctx, tx, id);
    if (!r) {
      if (!Is(r.error(), store::kErrNoRows)) return Fail(r.error());
      if (id == 0) return Fail(core::Refusef("no rollout yet"));
      return Fail(core::kErrNotFound);
    }
    ro = std::move(*r);
    ps = KORVEL_TRY(loadPlacements(ctx, tx));
    for (db::ListOrgHandlesRow& h : KORVEL_TRY(db::ListOrgHandles(ctx, tx)))
      if (!h.handle.empty()) handles[h.org_id.Text()] = std::move(h.handle);
    return Ok();
  }));

  RolloutStatus st{.rollout = rolloutOf(ro)};
  const bool running = ro.state == RolloutState::kRunning;
  Time t = running ? now : ro.updated_at;
  st.elapsed_s = wholeSeconds(t - ro.created_at);
  std::set<std::string> busy = rec.restartsInFlight(ps, hosts);
  for (const row& p : ps)
    if (p.rollout_state == PlacementRollout::kRestarting) busy.insert(p.org_id.Text());

  Duration oldest{0};
  for (const row& p : ps) {
    ++st.progress.total;
    if (p.image == ro.digest && p.rollout_state != PlacementRollout::kRestarting)
      ++st.progress.done;
    StatusPlacement sp{.placement = p.id,
                       .org = p.org_id.Text(),
                       .kind = Text(p.kind),
                       .host = p.host_id,
                       .moved_at = p.rollout_at};
    if (auto h = handles.find(p.org_id.Text()); h != handles.end()) sp.org = h->second;
    auto h = hosts.find(p.host_id);
    if (h != hosts.end()) {
      if (const protocol::EdgeInstanceInfo* i = h->second.host.InstanceOf(p.id)) {
        sp.state = i->state;
        sp.on_digest = i->image == ro.digest;
      }
    }
    bool thisRollout = p.rollout_at && *p.rollout_at >= ro.created_at;
    if (p.rollout_state == PlacementRollout::kRestarting && running && thisRollout) {
      Duration age = t - *p.rollout_at;
      sp.age_s = wholeSeconds(age);
      oldest = std::max(oldest, age);
      st.in_flight.push_back(std::move(sp));
    } else if (p.rollout_state == PlacementRollout::kFailed && thisRollout &&
               (running || *p.rollout_at <= ro.updated_at)) {
      st.failed.push_back(std::move(sp));
    } else if (running && p.rollout_state != PlacementRollout::kRestarting &&
               p.image != ro.digest && p.device_id && h != hosts.end() && h->second.usable &&
               p.live_since && !busy.contains(p.org_id.Text()) && !others(ps, hosts, p)) {
      sp.why = "its org's only running " + Text(p.kind);
      st.held.push_back(std::move(sp));
    }
  }
  st.progress.in_flight = static_cast<int64_t>(st.in_flight.size());
  st.progress.Oldest = oldest;
  st.oldest_s = wholeSeconds(oldest);
  int64_t remaining = st.progress.total - st.progress.done;
  bool stalled = oldest > views::kStalledAfter ||
                 (st.in_flight.empty() && remaining == static_cast<int64_t>(st.held.size()));
  if (running && !stalled && st.progress.done > 0 && remaining > 0)
    st.eta_s = remaining * st.elapsed_s / st.progress.done;
  std::stable_sort(
      st.in_flight.begin(), st.in_flight.end(),
      [](const StatusPlacement& a, const StatusPlacement& b) { return a.age_s > b.age_s; });
  return st;
}

Result<std::optional<std::vector<Rollout>>> ListRollouts(const Context& ctx,
                                                         const store::Store& s) {
  namespace db = store::db;
  std::optional<std::vector<Rollout>> out;
  KORVEL_TRY(s.InInstance(ctx, [&](store::Tx& tx) -> Status {
    for (const db::RolloutRow& r : KORVEL_TRY(db::ListRolloutRows(ctx, tx))) {
      if (!out) out.emplace();
      out->push_back(rolloutOf(r));
    }
    return Ok();
  }));
  return out;
}

Result<std::vector<PlacementView>> ListPlacements(const Context& ctx, const store::Store& s,
                                                  const OrgID& org) {
  namespace db = store::db;
  std::vector<PlacementView> out;
  KORVEL_TRY(s.InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    out.clear();
    for (const row& p : KORVEL_TRY(db::ListOrgPlacements(ctx, tx, org))) {
      core::EdgeHost h = KORVEL_TRY(
          core::GetEdgeHost(ctx, tx, KORVEL_TRY(ids::Known<DeviceID>("host id", p.host_id))));
      std::string addr = p.v6_addr.String();
      addr = addr.substr(0, addr.find('/'));
      PlacementView v{.id = p.id,
                      .host = p.host_id,
                      .kind = Text(p.kind),
                      .name = p.name,
                      .port = p.port,
                      .addr = std::move(addr),
                      .underlay = h.Underlay(p.port),
                      .image = p.image,
                      .rollout = Text(p.rollout_state),
                      .device = p.device_id.value_or(""),
                      .pending = !p.device_id,
                      .restart_seq = p.restart_seq};
      if (const protocol::EdgeInstanceInfo* i = h.InstanceOf(p.id)) v.instance = *i;
      out.push_back(std::move(v));
    }
    return Ok();
  }));
  return out;
}

Result<std::vector<HostView>> ListHosts(const Context& ctx, const store::Store& s) {
  std::vector<HostView> out;
  KORVEL_TRY(s.InInstance(ctx, [&](store::Tx& tx) -> Status {
    std::map<std::string, int64_t> count;
    for (const row& p : KORVEL_TRY(loadPlacements(ctx, tx))) ++count[p.host_id];
    out.clear();
    for (core::EdgeHost& h : KORVEL_TRY(core::ListEdgeHosts(ctx, tx))) {
      HostView v{std::move(h)};
      v.placements = count[v.Device];
      out.push_back(std::move(v));
    }
    return Ok();
  }));
  return out;
}

Result<std::vector<PlacementView>> Plane::ListPlacements(const Context& ctx,
                                                         const OrgID& org) const {
  return placement::ListPlacements(ctx, *c_.DB, org);
}

Result<std::vector<HostView>> Plane::ListHosts(const Context& ctx) const {
  return placement::ListHosts(ctx, *c_.DB);
}

Result<std::optional<std::vector<Rollout>>> Plane::ListRollouts(const Context& ctx) const {
  return placement::ListRollouts(ctx, *c_.DB);
}

Result<RolloutStatus> Plane::GetRolloutStatus(const Context& ctx, int64_t id, Time now) const {
  return placement::GetRolloutStatus(ctx, c_, id, now);
}

void InitPlacement(core::Core& c) { c.Edge = std::make_shared<Plane>(c); }

}  // namespace korvel::edge::placement
