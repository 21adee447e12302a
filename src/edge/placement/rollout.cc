/*
 * Moves placements to a new image digest in batches, one running rollout at a time. StartRollout
 * stores the rollout and its release mark. Each call of Reconciler::rollout then advances it by
 * one step, working from database rows and the hosts' reports. A step settles what has recovered,
 * aborts if a restart is overdue, moves placements that aren't serving directly, and only then
 * starts new restarts within the batch. The only state kept in memory between steps is Events,
 * which stops progress reports from repeating.
 */
#include "edge/placement/rollout.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "base/org_status.h"
#include "base/placement_kind.h"
#include "base/rollout_state.h"
#include "core/core.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "edge/placement/reconciler.h"
#include "store/db/edge.h"
#include "store/db/instance.h"
#include "store/store.h"

namespace korvel::edge::placement {

namespace rollouts {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;
using std::chrono::seconds;

// Measured from a placement's rollout_at with a strict comparison, so a restart aged exactly 300 s
// still waits. It also delays the held alarm, counted there from the rollout's creation.
constexpr Duration kAbortAfter = seconds(300);
// Below kAbortAfter, so a lagging restart can be reported as slow before it aborts the rollout.
constexpr Duration kSlowAfter = seconds(180);
constexpr Duration kProgressEvery = seconds(300);
// A requested restart older than this no longer blocks its org, even if the host never confirmed
// it.
constexpr Duration kRestartInFlight = seconds(300);
constexpr std::string_view kEvent = "korvel.report.control.edge-rollout";
// Must match the name of the database's unique constraint; StartRollout compares it to tell a lost
// race from other errors.
constexpr std::string_view kOneRunning = "edge_rollouts_one_running";

struct startDetail {
  std::string digest;
  int64_t batch = 0;
};
BOOST_DESCRIBE_STRUCT(startDetail, (), (digest, batch))
struct recoveredDetail {
  int64_t rollout = 0;
  std::string image;
  // Left out of the audit JSON when the placement has no rollout_at to measure from.
  std::optional<int64_t> after_s;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"after_s"};
};
BOOST_DESCRIBE_STRUCT(recoveredDetail, (), (rollout, image, after_s))
struct moveDetail {
  int64_t rollout = 0;
  std::string from, to;
};
BOOST_DESCRIBE_STRUCT(moveDetail, (), (rollout, from, to))

int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<seconds>(d).count(); }

// The host's report of the placement; empty values when it has none.
protocol::EdgeInstanceInfo reportOf(const hostIndex& hosts, const row& p) {
  auto h = hosts.find(p.host_id);
  if (h == hosts.end()) return {};
  const protocol::EdgeInstanceInfo* i = h->second.host.InstanceOf(p.id);
  return i ? *i : protocol::EdgeInstanceInfo{};
}

using Props = std::map<std::string, std::string>;

// The pass's progress reports over one rollout.
struct reporter {
  // Holds references only, so a reporter must not outlive the pass that builds it.
  Reconciler& r;
  const Context& ctx;
  const db::RolloutRow& ro;

  // Returns whether the report went out. Callers update Events only on true, so a failed report is
  // tried again on a later pass and never fails the rollout itself.
  bool send(std::string_view phase, const Props& extra) {
    Progress pr;
    // Counts are read at send time in a transaction of their own, so they include moves already
    // committed in this pass.
    Status st = r.Core.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
      pr = KORVEL_TRY(RolloutProgress(ctx, tx, ro.digest, r.Now()));
      return Ok();
    });
    if (!st) {
      Logf("placement: rollout {} {} report: {}", ro.id, phase, st.error().text());
      return false;
    }
    Props props{{"rollout", std::to_string(ro.id)},          {"phase", std::string(phase)},
                {"done", std::to_string(pr.done)},           {"total", std::to_string(pr.total)},
                {"in_flight", std::to_string(pr.in_flight)}, {"oldest_s", OldestSeconds(pr)}};
    // Extras are applied last and replace a standard property of the same key.
    for (const auto& [k, v] : extra) props[k] = v;
    return r.Core.Integrations->Report(ctx, kEvent, props);
  }
  // Sent once per rollout, as Events remembers the id. Success replaces the whole of Events, which
  // drops the previous rollout's slow keys and starts the progress clock at t.
  void start(Time t) {
    if (!r.Events || r.Events->id == ro.id) return;
    if (send("start", {}))
      *r.Events = {.id = ro.id, .progress = t, .slow = std::set<std::string>{}};
  }
  void slow(Time t, const row& p) {
    if (!r.Events || !r.Events->slow || !p.rollout_at || t - *p.rollout_at <= kSlowAfter) return;
    // The move time is part of the key, so a placement moved again later gets a slow report of its
    // own.
    std::string key = p.id + "@" + FormatRFC3339Nano(*p.rollout_at);
    if (r.Events->slow->contains(key)) return;
    if (send("slow", {{"placement", p.id},
                      {"kind", Text(p.kind)},
                      {"host", p.host_id},
                      {"age_s", std::to_string(wholeSeconds(t - *p.rollout_at))}}))
      r.Events->slow->insert(key);
  }
  void progress(Time t) {
    if (!r.Events || t - r.Events->progress < kProgressEvery) return;
    if (send("progress", {})) r.Events->progress = t;
  }
};

}  // namespace rollouts

Rollout rolloutOf(const store::db::RolloutRow& r) {
  return {.id = r.id,
          .digest = r.digest,
          .state = Text(r.state),
          .batch = r.batch,
          .started_by = r.started_by,
          .detail = r.detail,
          .started = r.created_at};
}

// 71 is the 7 characters of the prefix plus 64 hex digits.
bool isImageDigest(std::string_view d) {
  return d.size() == 71 && d.starts_with("sha256:") && IsLowerHex(d.substr(7));
}

std::string OldestSeconds(const Progress& p) {
  return std::to_string(rollouts::wholeSeconds(p.Oldest));
}

Result<std::string> EdgeOrgID(const Context& ctx, core::Core& c) {
  if (c.EdgeOrg.empty())
    return Fail(core::Refusef("this instance has no edge operator org (edge.operator_org)"));
  std::string id;
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    id = KORVEL_TRY(store::db::GetOrgHandle(ctx, tx, c.EdgeOrg)).org_id;
    return Ok();
  }));
  return id;
}

// Input is checked before any write. On success the answer is set even if the audit entry fails,
// so a caller can receive both an answer and an error for a rollout that exists.
core::Answered<Rollout> StartRollout(const Context& ctx, core::Core& c, std::string_view digest,
                                     int64_t batch, std::string_view starter,
                                     const MarkStep& mark) {
  namespace db = store::db;
  using Out = core::Answered<Rollout>;
  auto refuse = [](const Error& e) { return Out{.err = Fail(e)}; };
  if (!isImageDigest(digest))
    return refuse(core::Refusef("the image must be a digest, sha256:<64 hex>"));
  // Zero means the default of 5; the range check comes after, so only negative values and those
  // above 50 are refused.
  if (batch == 0) batch = 5;
  if (batch < 1 || batch > 50) return refuse(core::Refusef("batch must be 1-50"));
  if (!mark)
    return refuse(
        core::Refusef("a rollout needs its release mark: start it through the release gate"));
  Result<std::string> edge_org = EdgeOrgID(ctx, c);
  if (!edge_org) return refuse(edge_org.error());
  Rollout out;
  Status st = c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    Result<db::RolloutRow> running = db::GetRunningRollout(ctx, tx);
    if (running) return Fail(core::Refusef("rollout {} is still running", running->id));
    // No row is the expected result here; any other error stops the start.
    if (!Is(running.error(), store::kErrNoRows)) return Fail(running.error());
    db::RolloutRow r = KORVEL_TRY(db::InsertRollout(
        ctx, tx,
        {.digest = std::string(digest), .batch = batch, .started_by = std::string(starter)}));
    out = rolloutOf(r);
    // The mark runs in the transaction that inserts the rollout, and its failure fails the start.
    return mark(tx, r.id);
  });
  if (!st) {
    // Two starts can both see no running rollout. The unique constraint then rejects the second
    // insert (23505 is a unique violation), which becomes a refusal rather than a database error.
    const store::PgError* pg = As<store::PgError>(st.error());
    if (pg && pg->sqlstate == "23505" && pg->constraint == rollouts::kOneRunning)
      return refuse(core::Refusef("another rollout started at the same moment"));
    return Out{.err = st};
  }
  // The audit entry belongs to the operator org, so it needs a separate transaction after the
  // rollout has been committed.
  Status audited = c.DB->InOrg(ctx, *edge_org, [&](store::Tx& tx) -> Status {
    core::Audit(ctx, tx, starter, "edge.rollout.start", std::to_string(out.id),
                rollouts::startDetail{.digest = out.digest, .batch = out.batch});
    return Ok();
  });
  return Out{.answer = out, .err = audited};
}

Result<Progress> RolloutProgress(const Context& ctx, store::Tx& tx, std::string_view digest,
                                 Time now) {
  store::db::RolloutCountsRow r =
      KORVEL_TRY(store::db::RolloutCounts(ctx, tx, std::string(digest)));
  Progress p{.done = r.done, .total = r.total, .in_flight = r.in_flight};
  if (r.oldest) p.Oldest = now - *r.oldest;
  return p;
}

// Whether another placement of the same org and kind is serving, so that p can restart without
// leaving the org without one. A peer counts only if it is enrolled, has been live, isn't
// restarting, sits on a usable host and is reported running.
bool others(const std::vector<row>& ps, const hostIndex& hosts, const row& p) {
  for (const row& q : ps) {
    if (q.id == p.id || q.org_id != p.org_id || q.kind != p.kind) continue;
    if (q.rollout_state == PlacementRollout::kRestarting || !q.device_id || !q.live_since) continue;
    auto h = hosts.find(q.host_id);
    if (h == hosts.end() || !h->second.usable) continue;
    if (rollouts::reportOf(hosts, q).state == "running") return true;
  }
  return false;
}

bool Reconciler::restartInFlight(const hostIndex& hosts, const row& p) const {
  if (p.restart_seq == 0 || !p.restart_requested_at) return false;
  if (Now() - *p.restart_requested_at >= rollouts::kRestartInFlight) return false;
  // With no word from the host the restart is assumed to be under way until its window ends.
  if (!hosts.contains(p.host_id)) return true;
  protocol::EdgeInstanceInfo i = rollouts::reportOf(hosts, p);
  // With restart_seq 4, a host reporting 3 hasn't begun, and one reporting 4 as pending hasn't
  // finished; 4 with another result frees the org.
  return i.restart_seq < p.restart_seq ||
         (i.restart_seq == p.restart_seq && i.restart_result == "pending");
}

std::set<std::string> Reconciler::restartsInFlight(const std::vector<row>& ps,
                                                   const hostIndex& hosts) const {
  std::set<std::string> out;
  for (const row& p : ps)
    if (restartInFlight(hosts, p)) out.insert(p.org_id.Text());
  return out;
}

// Runs one step of the running rollout, or nothing if there is none. Each placement change commits
// in its own org transaction, so an error midway keeps the earlier changes and the next pass
// carries on from the stored rows.
Status Reconciler::rollout(const Context& ctx, Report& rep, const std::vector<orgState>& orgs,
                           const hostIndex& hosts) {
  namespace db = store::db;
  using namespace rollouts;
  std::optional<db::RolloutRow> running;
  KORVEL_TRY(Core.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    Result<db::RolloutRow> r = db::GetRunningRollout(ctx, tx);
    if (!r && !Is(r.error(), store::kErrNoRows)) return Fail(r.error());
    if (r) running = std::move(*r);
    return Ok();
  }));
  if (!running) return Ok();
  const db::RolloutRow& ro = *running;
  // A snapshot for the whole pass: rows changed below keep their old values here. The lists that
  // follow point into it, so it must not be resized or reordered.
  std::vector<row> ps = KORVEL_TRY(placements(ctx));
  const Time t = Now();
  reporter rp{*this, ctx, ro};
  rp.start(t);

  std::map<std::string, const orgState*> active;
  for (const orgState& o : orgs)
    if (o.status == OrgStatus::kActive) active[o.id] = &o;
  // Orgs that may not start another restart in this pass. It begins with requested restarts and
  // gains the rollout's own.
  std::set<std::string> busy = restartsInFlight(ps, hosts);
  auto inOrg = [&](const row& p, auto&& fn) { return Core.DB->InOrg(ctx, p.org_id, fn); };

  std::vector<const row*> flying;
  for (const row& p : ps) {
    if (p.rollout_state != PlacementRollout::kRestarting) continue;
    auto o = active.find(p.org_id.Text());
    protocol::EdgeInstanceInfo i = reportOf(hosts, p);
    // Recovery needs the new image running and the org's share back to at least its value at the
    // move: with a baseline of 0.8, 0.7 keeps waiting and 0.8 settles. A missing baseline counts
    // as 0.
    if (o != active.end() && i.state == "running" && i.image == p.image &&
        o->second->share >= p.rollout_baseline.value_or(0)) {
      KORVEL_TRY(inOrg(p, [&](store::Tx& tx) -> Status {
        KORVEL_TRY(db::SettlePlacement(ctx, tx, {.org_id = p.org_id, .id = p.id}));
        recoveredDetail d{.rollout = ro.id, .image = p.image};
        if (p.rollout_at) d.after_s = wholeSeconds(t - *p.rollout_at);
        core::Audit(ctx, tx, kActor, "edge.rollout.recovered", p.id, d);
        return Ok();
      }));
      rep.recovered.push_back(p.id);
      continue;
    }
    rp.slow(t, p);
    flying.push_back(&p);
    busy.insert(p.org_id.Text());
  }
  // Only restarts still unrecovered count, so those settled above free their batch slots at once.
  const int64_t j = static_cast<int64_t>(flying.size());
  std::vector<const row*> direct;
  for (const row& p : ps)
    if (p.rollout_state == PlacementRollout::kDirect) direct.push_back(&p);

  // Comes after the recovery check, so a late placement that has just recovered doesn't abort the
  // rollout. The first overdue one ends it: that one is marked failed, while the other unsettled
  // moves go back to idle. Placements already settled aren't touched.
  for (const row* stuck : flying) {
    if (!stuck->rollout_at || t - *stuck->rollout_at <= kAbortAfter) continue;
    std::vector<const row*> all = flying;
    all.insert(all.end(), direct.begin(), direct.end());
    for (const row* q : all)
      KORVEL_TRY(inOrg(*q, [&](store::Tx& tx) -> Status {
        return db::RepinPlacement(
            ctx, tx,
            {.org_id = q->org_id,
             .id = q->id,
             .state = q == stuck ? PlacementRollout::kFailed : PlacementRollout::kIdle});
      }));
    std::string msg = fmt::format(
        "rollout {} to {} aborted: {} {} didn't recover within {}; {} placement(s) re-pinned to "
        "their previous digest",
        ro.id, ro.digest, stuck->kind, stuck->name, goSeconds(kAbortAfter), all.size());
    // The rollout is ended only after every re-pin has succeeded.
    KORVEL_TRY(Core.DB->InInstance(ctx, [&](store::Tx& tx) {
      return db::EndRollout(ctx, tx, {.id = ro.id, .state = RolloutState::kAborted, .detail = msg});
    }));
    alarm(ctx, rep, std::nullopt, "edge.rollout-aborted", "", msg);
    if (Events)
      rp.send("aborted", {{"placement", stuck->id},
                          {"kind", Text(stuck->kind)},
                          {"host", stuck->host_id},
                          {"age_s", std::to_string(wholeSeconds(t - *stuck->rollout_at))},
                          {"in_flight_before", std::to_string(j)}});
    return Ok();
  }

  std::vector<const row*> candidates;
  for (const row& p : ps) {
    if (p.image == ro.digest || p.rollout_state == PlacementRollout::kRestarting) continue;
    auto h = hosts.find(p.host_id);
    // Enrolled, on a usable host and once live: such a placement may be serving, so it must wait
    // for a batch slot. The rest move at once, without using a slot or needing a running peer.
    if (p.device_id && h != hosts.end() && h->second.usable && p.live_since) {
      candidates.push_back(&p);
      continue;
    }
    KORVEL_TRY(inOrg(p, [&](store::Tx& tx) {
      return db::MovePlacement(
          ctx, tx,
          {.org_id = p.org_id, .id = p.id, .image = ro.digest, .state = PlacementRollout::kDirect});
    }));
    direct.push_back(&p);
  }

  // Nothing is left to restart or wait for. Direct moves don't hold the rollout open; they are
  // settled here without waiting for a report that they run.
  if (candidates.empty() && flying.empty()) {
    for (const row* q : direct)
      KORVEL_TRY(inOrg(*q, [&](store::Tx& tx) {
        return db::SettlePlacement(ctx, tx, {.org_id = q->org_id, .id = q->id});
      }));
    KORVEL_TRY(Core.DB->InInstance(ctx, [&](store::Tx& tx) {
      return db::EndRollout(ctx, tx, {.id = ro.id, .state = RolloutState::kDone, .detail = ""});
    }));
    if (Events) rp.send("done", {});
    return Ok();
  }

  // Hosts take turns: round n takes the n-th candidate of every host.
  std::map<std::string, std::vector<const row*>> byHost;
  for (const row* p : candidates) byHost[p->host_id].push_back(p);
  std::vector<const row*> order;
  // With candidates a1, a2, a3 on one host and b1 on another, the order is a1, b1, a2, a3. The
  // loop ends at the first round that adds nothing.
  for (size_t round = 0;; ++round) {
    size_t before = order.size();
    for (const auto& [host, list] : byHost)
      if (round < list.size()) order.push_back(list[round]);
    if (order.size() == before) break;
  }
  // Starts from the restarts in flight, so batch caps the total: with a batch of 5 and 3 in
  // flight, at most 2 more begin.
  int64_t i = j;
  for (const row* p : order) {
    if (i >= ro.batch) break;
    // Skips rather than stops, so a blocked org doesn't keep later candidates from filling the
    // batch.
    if (busy.contains(p->org_id.Text()) || !others(ps, hosts, *p)) continue;
    // The org's share before the restart, stored as the level recovery must reach; 1 if the org
    // isn't in the list.
    double baseline = 1;
    for (const orgState& s : orgs)
      if (s.id == p->org_id.Text()) baseline = s.share;
    KORVEL_TRY(inOrg(*p, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::MovePlacement(ctx, tx,
                                   {.org_id = p->org_id,
                                    .id = p->id,
                                    .image = ro.digest,
                                    .state = PlacementRollout::kRestarting,
                                    .at = t,
                                    .baseline = baseline}));
      core::Audit(ctx, tx, kActor, "edge.rollout.move", p->id,
                  moveDetail{.rollout = ro.id, .from = p->image, .to = ro.digest});
      return Ok();
    }));
    // The snapshot won't show this move, so without this a second placement of the org could
    // restart in the same pass.
    busy.insert(p->org_id.Text());
    rep.rolled.push_back(p->id);
    ++i;
  }
  // Zero means nothing is in flight and nothing could start, though candidates remain. The rollout
  // stays running, and later passes try again.
  if (i == 0 && !candidates.empty() && t - ro.created_at > kAbortAfter)
    alarm(ctx, rep, std::nullopt, "edge.rollout-held", fmt::format("rollout {}", ro.id),
          fmt::format("rollout {} to {} holds: {} placement(s) are their org's only live instance "
                      "of their kind",
                      ro.id, ro.digest, candidates.size()));
  rp.progress(t);
  return Ok();
}

}  // namespace korvel::edge::placement
