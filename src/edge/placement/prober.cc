/*
 * Probes each org's edge instances and site relays in turn. For one org it reads the targets in a
 * snapshot, takes a cached or newly issued credential, runs the probe, then turns the results into
 * new counts and writes them in a second transaction. Echo results are gathered over the whole
 * pass and judged together at its end, because silence across several orgs is treated differently
 * from silence in one. An org that fails becomes a note in the returned error, and the others
 * still run.
 */
#include "edge/placement/prober.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "core/core.h"
#include "core/edge/placement.h"
#include "core/edge/site_relays.h"
#include "core/netpolicy/egress_catalog.h"
#include "core/org/orgs.h"
#include "core/ports/edge_plane.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "signer/rpc/client.h"
#include "signer/tech/probe_cert.h"
#include "store/db/devices.h"
#include "store/db/instance.h"
#include "store/db/models_devices.h"
#include "store/db/pki.h"
#include "store/db/probe.h"
#include "store/store.h"

namespace korvel::edge::placement {

namespace probing {

namespace db = store::db;

constexpr Duration kLimit = std::chrono::seconds(5);
// Time that must remain on a cached certificate for it to be reused; at exactly this much it is
// replaced.
constexpr Duration kCredMargin = std::chrono::seconds(120);
// Bounds the error stored in the row, in bytes; alarms and notices carry the full text.
constexpr size_t kErrBytes = 300;

// "[a b]": a list of texts as the alarms print it.
std::string list(const std::vector<std::string>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

// The target's placement kind as the alarms print it; "" for a site relay.
std::string_view kindOf(const probeTarget& t) {
  return t.kind ? std::string_view(Text(*t.kind)) : std::string_view();
}

struct siteNotice {
  std::string dev, msg;
};

// The org's probe targets: each live placed instance of an active device,
// and each live site relay; none without a placed instance. The CAs that
// are not retired, for the probe's trust.
Status readTargets(const Context& ctx, store::Tx& tx, const std::string& org,
                   std::vector<probeTarget>& targets, std::vector<std::string>& cas) {
  // The store took the org, so it is of its form.
  const OrgID id = KORVEL_TRY(ids::Known<OrgID>("org id", org));
  std::map<std::string, core::PlacedInstance> placed =
      KORVEL_TRY(core::placedInstances(ctx, tx, id));
  // The signer issues a probe certificate only to an org with a placed
  // instance: without one, its site relays can't be probed either.
  if (placed.empty()) return Ok();
  std::map<std::string, core::SiteRelay> relays = KORVEL_TRY(core::siteRelays(ctx, tx, id));
  std::vector<db::Device> devices = KORVEL_TRY(db::ListDevices(ctx, tx, id));
  std::map<std::string, db::PlacementProbeState> state;
  for (db::PlacementProbeState& s : KORVEL_TRY(db::ListPlacementProbeState(ctx, tx, org)))
    state[s.id] = std::move(s);
  for (const db::Device& d : devices) {
    if (d.status != DeviceStatus::kActive) continue;
    if (auto p = placed.find(d.id); p != placed.end()) {
      // A placement that is not live yet collects no failures while it starts, and its device
      // doesn't fall through to the site relay branch.
      if (!p->second.LiveSince) continue;
      const core::PlacedInstance& pi = p->second;
      probeTarget t{.t = {.Placement = pi.PlacementID,
                          .VPNAddr = d.v6_addr,
                          .Underlay = pi.Host.Underlay(pi.Port),
                          .Echo = pi.Kind == PlacementKind::kLighthouse ||
                                  pi.Kind == PlacementKind::kFedLighthouse},
                    .kind = pi.Kind};
      if (auto s = state.find(pi.PlacementID); s != state.end()) {
        t.passes = s->second.probe_passes;
        t.fails = s->second.probe_fails;
        t.okSince = s->second.probe_ok_since;
        t.echoFails = s->second.echo_fails;
      }
      targets.push_back(std::move(t));
    } else if (auto r = relays.find(d.id);
               r != relays.end() && d.kind == DeviceKind::kRelay && d.edge_live_since) {
      // Results come back keyed by the Placement text, so the prefix lets a device id share that
      // map with placement ids. Underlay holds exactly one address here, which recordProbe relies
      // on when it takes the front.
      targets.push_back({.t = {.Placement = "site:" + d.id,
                               .VPNAddr = d.v6_addr,
                               .Underlay = {r->second.PublicAddr}},
                         .site = d.id,
                         .name = d.name,
                         .passes = r->second.ProbePasses,
                         .fails = r->second.ProbeFails,
                         .okSince = r->second.ProbeOKSince});
    }
  }
  if (targets.empty()) return Ok();
  for (const db::Ca& ca : KORVEL_TRY(db::ListCAs(ctx, tx, org)))
    if (ca.state != CaState::kRetired) cas.push_back(ca.pem);
  return Ok();
}

// One target's counts after a probe, and what its third failure in a row
// tells: a site relay's notice, or a placed instance's alarm.
struct Tally {
  int64_t passes = 0, fails = 0;
  std::optional<Time> ok;
  bool wants_bump = false;
  std::optional<siteNotice> notice;
  std::optional<std::pair<std::string, std::string>> alarm;  // kind, text
};

// Works only from its arguments and the counts read before the run. A pass zeroes the failures and
// a failure zeroes the passes, but the mark outlives two failures: a marked target at 5/0 goes to
// 0/1, then 0/2, still marked, and loses the mark at 0/3.
Tally tally(const probeTarget& t, const probe::Result& r, Time at) {
  Tally out{.passes = t.passes, .fails = t.fails, .ok = t.okSince};
  if (r.OK) {
    ++out.passes;
    out.fails = 0;
    // Going from 1 pass to 2 sets the mark. A mark that already stands keeps its first time, even
    // when a short failure has reset the passes in between.
    if (!out.ok && out.passes >= 2) {
      out.ok = at;
      // A site relay has no kind, so this comparison is false for it; a lighthouse's mark bumps
      // nothing either.
      out.wants_bump = t.kind == PlacementKind::kRelay;
    }
    return out;
  }
  ++out.fails;
  out.passes = 0;
  // t.fails is the count before this probe, so 2 means this is the third failure. A fourth finds 3
  // and returns here, which keeps it to one alarm or notice per streak.
  if (t.fails != 2) return out;
  const std::string vpn = t.t.VPNAddr ? t.t.VPNAddr->String() : "invalid IP";
  if (!t.site.empty()) {
    out.notice =
        siteNotice{.dev = t.site,
                   .msg = fmt::format(
                       "site relay {} ({}) failed {} external probes in a row at {}: {}. It is out "
                       "of the org's relay lists until it passes twice; check the site's port "
                       "forward to it, on every WAN",
                       t.name, vpn, 3, list(t.t.Underlay), r.Err)};
    // Must be read before the mark is reset below. A relay without a mark was not in the lists, so
    // its failure changes nothing there.
    out.wants_bump = out.ok.has_value();
  } else {
    std::string kind =
        t.kind == PlacementKind::kRelay ? "edge.relay-unreachable" : "edge.instance-unreachable";
    out.alarm =
        std::pair{std::move(kind),
                  fmt::format("{} {} (placement {}) failed {} external probes in a row at {}: {}",
                              kindOf(t), vpn, t.t.Placement, 3, list(t.t.Underlay), r.Err)};
    out.wants_bump = out.ok.has_value() && t.kind == PlacementKind::kRelay;
  }
  out.ok.reset();
  return out;
}

// The target's probe row; false when a site relay's row is gone.
Result<bool> recordProbe(const Context& ctx, store::Tx& tx, const std::string& org,
                         const probeTarget& t, const probe::Result& r, const Tally& n, Time at) {
  std::optional<int64_t> rtt;
  std::optional<std::string> err;
  if (r.OK)
    rtt = std::chrono::duration_cast<std::chrono::milliseconds>(r.RTT).count();
  else
    err = CutUTF8(r.Err, kErrBytes);
  if (!t.site.empty()) {
    // The write names the address that was probed. If the relay was given another one during the
    // run, no row matches and the count is 0, so a result for the old address is not booked to the
    // new one.
    int64_t rows = KORVEL_TRY(db::RecordSiteRelayProbe(ctx, tx,
                                                       {.org_id = tx.Org(),
                                                        .device_id = t.site,
                                                        .public_addr = t.t.Underlay.front(),
                                                        .probe_passes = n.passes,
                                                        .probe_fails = n.fails,
                                                        .probe_ok_since = n.ok,
                                                        .probe_at = at,
                                                        .probe_rtt_ms = rtt,
                                                        .probe_err = err}));
    return rows != 0;
  }
  KORVEL_TRY(db::RecordPlacementProbe(ctx, tx,
                                      {.id = t.t.Placement,
                                       .probe_passes = n.passes,
                                       .probe_fails = n.fails,
                                       .probe_ok_since = n.ok,
                                       .probe_at = at,
                                       .probe_rtt_ms = rtt,
                                       .probe_err = err}));
  return true;
}

}  // namespace probing

Status Prober::Probe(const Context& ctx) {
  namespace db = store::db;
  std::vector<std::string> orgs;
  KORVEL_TRY(Core.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    orgs.clear();
    for (db::ListOrgHandlesRow& r : KORVEL_TRY(db::ListOrgHandles(ctx, tx)))
      orgs.push_back(r.org_id.Text());
    return Ok();
  }));
  std::vector<std::string> notes;
  std::vector<echoOutcome> outcomes;
  for (const std::string& org : orgs) {
    // A row's org text not of the form gets the store's refusal, as its
    // first read did.
    Result<OrgID> id = core::storeOrg(org);
    Result<std::vector<echoOutcome>> got = id ? probeOrg(ctx, *id) : Fail(id.error());
    if (!got) {
      notes.push_back(fmt::format("{}: {}", org, got.error().text()));
      continue;
    }
    for (echoOutcome& o : *got) outcomes.push_back(std::move(o));
  }
  // Runs even after orgs have failed, with the outcomes of those that succeeded. With no outcomes
  // at all it still resets the silent-pass count.
  if (Status st = recordEchoes(ctx, outcomes); !st) notes.push_back(st.error().text());
  if (notes.empty()) return Ok();
  return Fail(fmt::format("edge-probe: {}", fmt::join(notes, "; ")));
}

Result<std::vector<echoOutcome>> Prober::probeOrg(const Context& ctx, const OrgID& org) {
  std::vector<probeTarget> targets;
  std::vector<std::string> cas;
  KORVEL_TRY(Core.DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
    return probing::readTargets(ctx, tx, org.Text(), targets, cas);
  }));
  if (targets.empty()) return std::vector<echoOutcome>{};

  probeCred cr = KORVEL_TRY(cred(ctx, org));
  std::vector<probe::Target> ts;
  for (const probeTarget& t : targets) ts.push_back(t.t);
  std::string listen = Listen.empty() ? "::" : Listen;
  dadaze::engine::Logger quiet = dadaze::engine::Logger::Discard();
  probe::Probed got =
      Run ? Run(ctx, quiet, cr.key, cr.pem, cas, ts, probing::kLimit, listen)
          : probe::Run(ctx, quiet, cr.key, cr.pem, cas, ts, probing::kLimit, listen);
  // err is a Status, so the negation means the run as a whole failed. Leaving here records
  // nothing: a broken run must not count as a failure of each target.
  if (!got.err) return Fail(got.err.error());
  const std::map<std::string, probe::Result> results =
      got.results ? std::move(*got.results) : std::map<std::string, probe::Result>{};

  const Time at = Now();
  std::vector<echoOutcome> outcomes;
  // Filled inside the transaction and sent to the integrations after it, so when the transaction
  // fails no notice goes out.
  std::vector<probing::siteNotice> notices;
  KORVEL_TRY(Core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    outcomes.clear();
    notices.clear();
    bool bump = false;
    for (const probeTarget& t : targets) {
      // A target the run gave no result for keeps this default, which is not OK, and so counts as
      // a failed probe.
      probe::Result r;
      if (auto it = results.find(t.t.Placement); it != results.end()) r = it->second;
      probing::Tally n = probing::tally(t, r, at);
      if (n.alarm) Alarms->Alert(ctx, org, n.alarm->first, n.alarm->second);
      // False means the site relay's row no longer matched. Skipping the rest drops its notice and
      // its bump too, so neither is made for a result that was not recorded.
      if (!KORVEL_TRY(probing::recordProbe(ctx, tx, org.Text(), t, r, n, at))) continue;
      if (n.notice) notices.push_back(std::move(*n.notice));
      bump = bump || n.wants_bump;
      // Echoes are judged only after a completed handshake. A target that failed it keeps its echo
      // streak as it was; the failure is already counted above.
      if (t.site.empty() && r.OK && r.EchoSent > 0)
        outcomes.push_back({.org = org, .t = t, .replies = r.EchoReplies, .sent = r.EchoSent});
    }
    for (const probing::siteNotice& n : notices) {
      core::AuditJSON(ctx, tx, kProbeActor, "notice.edge.relay-unreachable", n.dev,
                      json::Marshal(std::map<std::string, std::string>{{"msg", n.msg}}));
    }
    // One bump covers the run, however many relays changed, and it belongs to the same transaction
    // as the marks that call for it.
    if (bump) KORVEL_TRY(core::Bump(ctx, tx));
    return Ok();
  }));
  // The store took the org above: its id is of form.
  if (std::optional<OrgID> id = OrgID::Parse(org))
    for (const probing::siteNotice& n : notices)
      Core.Integrations->Notify(ctx, *id, "edge.relay-unreachable", n.msg);
  return outcomes;
}

Status Prober::recordEchoes(const Context& ctx, const std::vector<echoOutcome>& outcomes) {
  namespace db = store::db;
  std::map<OrgID, std::vector<const echoOutcome*>> byOrg;
  bool answered = false;
  for (const echoOutcome& o : outcomes) {
    byOrg[o.org].push_back(&o);
    answered = answered || o.replies > 0;
  }
  // With a single org, silence can't be told from a fault of its own lighthouses, so it is booked
  // to them.
  if (byOrg.size() >= 2 && !answered) {
    // Every lighthouse of several orgs silent at once: the probe's own echo
    // path is the suspect, so no org's streak moves.
    int before;
    {
      MutexLock lock(mu_);
      // The old value is taken: 0, 1, 2 over three silent passes, so the alarm below goes out on
      // the third, and a fourth sees 3 and stays quiet.
      before = silentPasses_++;
    }
    if (before == 2)
      Alarms->Alert(
          ctx, std::nullopt, "edge.probe-silent",
          fmt::format("every hosted lighthouse in {} orgs completed the handshake but answered "
                      "none of the echoes, {} passes in a row: the probe's own echo path is the "
                      "suspect (its per-instance counters are held)",
                      byOrg.size(), 3));
    return Ok();
  }
  {
    MutexLock lock(mu_);
    // Any other pass ends the silent series, including one where fewer than two orgs had echoes to
    // judge.
    silentPasses_ = 0;
  }
  const Time at = Now();
  std::vector<std::string> notes;
  for (const auto& [org, list] : byOrg) {
    std::vector<std::string> alarms;
    Status st = Core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      alarms.clear();
      for (const echoOutcome* o : list) {
        if (o->replies > 0) {
          KORVEL_TRY(db::SetEchoOK(ctx, tx, {.id = o->t.t.Placement, .at = at}));
          continue;
        }
        // Counts up from the value read in the snapshot before the run, not from the row as it
        // stands now.
        KORVEL_TRY(
            db::SetEchoFails(ctx, tx, {.id = o->t.t.Placement, .echo_fails = o->t.echoFails + 1}));
        // The stored count was 2, so this is the third silent run; from 3 on the alarm isn't
        // repeated.
        if (o->t.echoFails == 2)
          alarms.push_back(fmt::format(
              "{} {} (placement {}) completed the handshake but answered none of {} echoes "
              "inside the tunnel, {} runs in a row, at {}: it takes new tunnels and serves "
              "nothing over them",
              probing::kindOf(o->t), o->t.t.VPNAddr ? o->t.t.VPNAddr->String() : "invalid IP",
              o->t.t.Placement, o->sent, 3, probing::list(o->t.t.Underlay)));
      }
      return Ok();
    });
    if (!st) {
      notes.push_back(fmt::format("{}: echo: {}", org, st.error().text()));
      continue;
    }
    for (const std::string& a : alarms) Alarms->Alert(ctx, org, "edge.instance-silent", a);
  }
  if (notes.empty()) return Ok();
  return Fail(fmt::format("{}", fmt::join(notes, "; ")));
}

// Holding the lock throughout keeps two callers for one org from both issuing: the second waits,
// then finds the first one's credential in the cache. An error return leaves the cache as it was.
Result<probeCred> Prober::cred(const Context& ctx, const OrgID& org) {
  MutexLock lock(mu_);
  // For a certificate that ends at 12:00:00, a call at 11:57:59 still reuses it and one at
  // 11:58:00 does not, since the comparison is strict.
  if (auto it = creds_.find(org.Text());
      it != creds_.end() && Now() + probing::kCredMargin < it->second.notAfter)
    return it->second;
  probe::Key key = KORVEL_TRY(probe::Key::NewKey());
  if (!Core.Signer) return Fail(Error::Prefix("probe cert", core::NotBuilt("the signer client")));
  signer::IssueProbeCertResp resp;
  if (Status st = Core.Signer->Call(
          ctx, "IssueProbeCert",
          signer::IssueProbeCertReq{.org = org, .host_pub = B64UrlEncode(key.Pub())}, &resp);
      !st)
    return Fail(Error::Prefix("probe cert", st.error()));
  // The address is only checked for form, not kept. A bad one fails here, before the credential
  // reaches the cache.
  if (!IPAddr::Parse(resp.addr))
    return Fail(fmt::format("probe cert: address {}", Quote(resp.addr)));
  probeCred c{.key = std::move(key), .pem = resp.pem, .notAfter = resp.not_after};
  creds_[org.Text()] = c;
  // The older certificates go; a failure here never fails the pass.
  (void)Core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    return store::db::SupersedeProbeCerts(ctx, tx, {.org_id = org, .fp = resp.fp});
  });
  return c;
}

}  // namespace korvel::edge::placement
