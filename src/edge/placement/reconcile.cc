/*
 * Brings the placements on edge hosts in line with what the orgs want. Reconcile reads hosts, orgs
 * and placements, builds a set of wanted keys and removes the rows outside it. It then mints codes
 * where a device is gone or a code has ended, marks running instances live, places the missing
 * keys, and ends with rollout and alarms. The steps share in-memory maps of hosts, orgs and rows,
 * which are updated next to the database writes so that later steps see earlier ones. An error up
 * to the removals returns no report; a later one returns the report filled so far.
 */
#include <fmt/format.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "base/placement_kind.h"
#include "base/random.h"
#include "core/core.h"
#include "core/edge/placement.h"
#include "core/fleet/devices.h"
#include "core/ports/edge_plane.h"
#include "core/ports/releases.h"
#include "core/service/audit.h"
#include "core/service/leases.h"
#include "edge/placement/reconciler.h"
#include "protocol/records.h"
#include "settings/postures.h"
#include "store/db/devices.h"
#include "store/db/edge.h"
#include "store/db/instance.h"
#include "store/db/models_devices.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::edge::placement {

namespace reconcile {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;
using std::chrono::seconds;

// Inclusive: a host whose last report is exactly 1800 s old still takes new placements, and at
// 1801 s it doesn't.
constexpr Duration kUsableFor = seconds(1800);
// Also inclusive: a device seen exactly 7200 s ago still counts in the lighthouse share.
constexpr Duration kSeenFor = seconds(7200);

// Detail of the edge.placement.create audit entry. A new field has to be added to the describe
// list below as well, since Boost.Describe knows only the members named there.
struct createDetail {
  std::string host, kind;
  int64_t port = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(createDetail, (), (host, kind, port, name))
struct removeDetail {
  std::string host;
  int64_t port = 0;
  // Empty when the placement has no device at the time it is removed.
  std::optional<std::string> device;
};
BOOST_DESCRIBE_STRUCT(removeDetail, (), (host, port, device))
struct liveDetail {
  std::optional<std::string> device;
};
BOOST_DESCRIBE_STRUCT(liveDetail, (), (device))

bool goneStatus(DeviceStatus s) {
  // Used for a host's own device as well as for a placement's device. A status outside these three
  // counts as still there, even if it isn't kActive.
  return s == DeviceStatus::kRevoked || s == DeviceStatus::kDecommissioned ||
         s == DeviceStatus::kForgotten;
}

// Tells the grants' re-sign once per remembered org when the pass
// returns, whichever way.
class fedLiveOnExit {
 public:
  // Keeps references only, so the reconciler and the context must outlive this object.
  fedLiveOnExit(const Reconciler& r, const Context& ctx) : r_(r), ctx_(ctx) {}
  ~fedLiveOnExit() {
    for (const OrgID& org : orgs_) r_.Grants->FedLive(ctx_, org);
  }
  void add(const OrgID& org) {
    // A linear search keeps one entry per org, in the order they were first added.
    if (std::find(orgs_.begin(), orgs_.end(), org) == orgs_.end()) orgs_.push_back(org);
  }

 private:
  const Reconciler& r_;
  const Context& ctx_;
  std::vector<OrgID> orgs_;
};

}  // namespace reconcile

// Gives "org|host|kind". Reconcile builds its wanted keys by hand in the same form and compares
// them as strings, so a change here has to be made there too, and in the code that splits a key at
// its first two bars.
std::string keyOf(const row& r) { return r.org_id.Text() + "|" + r.host_id + "|" + Text(r.kind); }

// The cast cuts toward zero, so 90.9 s is formatted as 90 s.
std::string goSeconds(Duration d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

void Reconciler::hold(const Context& ctx, const std::optional<OrgID>& org,
                      std::string_view subject) {
  Alarms->Hold(ctx, org, subject);
}

// Raises the alarm through Alarms and also notes it in the report as "kind: msg". The org and
// subject go to Alarms only.
void Reconciler::alarm(const Context& ctx, Report& rep, const std::optional<OrgID>& org,
                       std::string_view kind, std::string_view subject, std::string_view msg) {
  rep.alarms.push_back(fmt::format("{}: {}", kind, msg));
  Alarms->AlertAs(ctx, org, kind, subject, msg);
}

// Lists the hosts in one instance transaction, then reads each host's org and device in a
// transaction of that org. One failed read fails the whole list.
Result<std::vector<hostState>> Reconciler::hosts(const Context& ctx) {
  namespace db = store::db;
  std::vector<core::EdgeHost> list;
  KORVEL_TRY(Core.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    list = KORVEL_TRY(core::ListEdgeHosts(ctx, tx));
    return Ok();
  }));
  // One clock reading for the whole list, so hosts are judged against the same moment.
  const Time t = Now();
  std::vector<hostState> out;
  for (core::EdgeHost& h : list) {
    hostState s{.host = std::move(h)};
    KORVEL_TRY(Core.DB->InOrg(ctx, s.host.Org, [&](store::Tx& tx) -> Status {
      db::Org org = KORVEL_TRY(db::GetOrg(ctx, tx, NamedOrg(s.host.Org)));
      Result<db::Device> d =
          db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = NamedDevice(s.host.Device)});
      if (!d) {
        // A missing device row is an answer, not an error: the host stays in the list with no
        // status and not usable. Reconcile then wants nothing on it, so its placements are
        // removed.
        if (!Is(d.error(), store::kErrNoRows)) return Fail(d.error());
        return Ok();
      }
      s.status = d->status;
      s.caps = d->caps;
      // Gates new placements only. An empty Core.EdgeOrg makes every host unusable, rather than
      // matching an org with an empty handle.
      s.usable = d->status == DeviceStatus::kActive && d->kind == DeviceKind::kEdgeHost &&
                 !Core.EdgeOrg.empty() && org.handle == Core.EdgeOrg &&
                 t - s.host.LastReport <= reconcile::kUsableFor;
      return Ok();
    }));
    out.push_back(std::move(s));
  }
  return out;
}

// If two entries shared a device ID, the later one would win.
Result<hostIndex> Reconciler::hostsByID(const Context& ctx) {
  hostIndex out;
  for (hostState& h : KORVEL_TRY(hosts(ctx))) out[h.host.Device] = std::move(h);
  return out;
}

// Share of recently seen active endpoints, mobiles and gateways that report lighthouse_ok, with
// the status of each listed device beside it. Five seen devices of which three report it give seen
// = 5 and value = 0.6.
Result<share> lighthouseShare(const Context& ctx, store::Tx& tx, Time now) {
  namespace db = store::db;
  share s;
  int64_t ok = 0;
  for (const db::Device& d : KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()))) {
    // Recorded ahead of the filters below. Reconcile takes a device missing from this map as gone,
    // so a lighthouse's or relay's own device, or one not seen lately, would be replaced if it
    // were left out.
    s.statuses[d.id] = d.status;
    if (d.status != DeviceStatus::kActive || !d.last_seen ||
        now - *d.last_seen > reconcile::kSeenFor)
      continue;
    if (d.kind != DeviceKind::kEndpoint && d.kind != DeviceKind::kMobile &&
        d.kind != DeviceKind::kGateway)
      continue;
    ++s.seen;
    protocol::Health h;
    // A device with empty or unparsable health has already been counted as seen, so it lowers the
    // share.
    if (!d.health.text.empty() && json::Unmarshal(d.health.text, &h) && h.lighthouse_ok) ++ok;
  }
  // With no device seen the value keeps its initial state, which also avoids dividing by zero.
  if (s.seen > 0) s.value = static_cast<double>(ok) / static_cast<double>(s.seen);
  return s;
}

// Works like hosts: one instance transaction for the directory, then one transaction per org for
// its settings, grants and devices.
Result<std::vector<orgState>> Reconciler::orgs(const Context& ctx) {
  namespace db = store::db;
  std::vector<db::ListOrgHandlesRow> dir;
  KORVEL_TRY(Core.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    dir = KORVEL_TRY(db::ListOrgHandles(ctx, tx));
    return Ok();
  }));
  const Time t = Now();
  std::vector<orgState> out;
  for (const db::ListOrgHandlesRow& e : dir) {
    orgState s{.id = e.org_id.Text()};
    KORVEL_TRY(Core.DB->InOrg(ctx, e.org_id, [&](store::Tx& tx) -> Status {
      Result<db::ReconcileOrgRow> org = db::GetReconcileOrg(ctx, tx, {.org_id = tx.Org(), .at = t});
      if (!org) {
        // An org that is in the directory but has no row here is read as deleted. It stays in the
        // result with that status, so it wants nothing and its placements are removed.
        if (!Is(org.error(), store::kErrNoRows)) return Fail(org.error());
        s.status = OrgStatus::kDeleted;
        return Ok();
      }
      s.handle = org->handle;
      s.status = org->status;
      s.profile = org->render_profile;
      s.v6 = org->v6_prefix;
      s.v4 = org->v4_prefix;
      s.grants = org->grants;
      // The effective value from the stored one read with the org: the
      // registry's default when absent (hosted_relay is no security setting,
      // so no posture changes it).
      settings::StoredMap stored;
      if (org->hosted_relay) stored.emplace("hosted_relay", *org->hosted_relay);
      settings::StoredMap set = settings::Overlay(stored);
      if (auto it = set.find("hosted_relay"); it != set.end()) {
        Result<boost::json::value> v = json::Parse(it->second);
        // A value that doesn't parse or isn't a boolean leaves relay as it was and sets badRelay,
        // so one bad setting doesn't fail the pass for the other orgs.
        if (v && v->is_bool())
          s.relay = v->as_bool();
        else
          s.badRelay = true;
      }
      share sh = KORVEL_TRY(lighthouseShare(ctx, tx, t));
      s.seen = sh.seen;
      s.share = sh.value;
      s.devices = std::move(sh.statuses);
      return Ok();
    }));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<row>> loadPlacements(const Context& ctx, store::Tx& tx) {
  return store::db::ListPlacementRows(ctx, tx);
}

Result<std::vector<row>> Reconciler::placements(const Context& ctx) {
  std::vector<row> out;
  KORVEL_TRY(Core.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    out = KORVEL_TRY(loadPlacements(ctx, tx));
    return Ok();
  }));
  return out;
}

// Having no image is reported as kErrNoReleaseImage, which Reconcile turns into refusals. A
// malformed digest is a plain error and ends the pass, before it can be written to a placement.
Result<std::string> Reconciler::currentImage(const Context& ctx) {
  if (!Releases) return Fail(kErrNoReleaseImage);
  std::string img = KORVEL_TRY(Releases->CurrentImage(ctx));
  if (!isImageDigest(img))
    return Fail(fmt::format("placement: the release gate returned {}", Quote(img)));
  return img;
}

// Picks the lowest free port in the host's range, both ends included. Ports 443 and 4500 are never
// given: with 4499 to 4510 and 4499 in use, the answer is 4501. A range with nothing left, or with
// its low end above its high end, gives kErrNoFreePort.
Result<int64_t> freePort(const Context& ctx, core::Core& c, const hostState& host) {
  std::set<int64_t> taken{443, 4500};
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    // Read in an instance transaction because the ports of all orgs on the host count, not just
    // those of the org being placed.
    for (int64_t p : KORVEL_TRY(store::db::ListHostPorts(ctx, tx, host.host.Device)))
      taken.insert(p);
    return Ok();
  }));
  for (int64_t p = host.host.PortLo; p <= host.host.PortHi; ++p)
    if (!taken.contains(p)) return p;
  return Fail(kErrNoFreePort);
}

// Reserves the port, leases addresses, writes the placement and mints its first code in one org
// transaction, so a failure partway leaves none of them. kErrNoFreePort comes from freePort,
// before that transaction opens, which lets Reconcile refuse this key and go on.
Result<std::string> Reconciler::place(const Context& ctx, const orgState& org,
                                      const hostState& host, PlacementKind kind,
                                      std::string_view image) {
  namespace db = store::db;
  int64_t port = KORVEL_TRY(freePort(ctx, Core, host));
  std::string id = NewID("plc");
  std::string name = core::PlacementName(Text(kind), org.handle, host.host.Device);
  KORVEL_TRY(Core.DB->InOrg(ctx, org.id, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::InsertEdgePort(
        ctx, tx, {.host = host.host.Device, .port = port, .org_id = tx.OrgID, .kind = Text(kind)}));
    // Addresses are leased under the placement's ID, since there is no device yet; remove frees
    // them by the same ID. The IPv4 lease is made only if the org has an IPv4 range.
    IPAddr v6 = KORVEL_TRY(core::AllocV6(ctx, tx, org.v6, Text(kind), id));
    std::optional<IPAddr> v4;
    if (org.v4) v4 = KORVEL_TRY(core::AllocV4(ctx, tx, *org.v4, Text(kind), id));
    KORVEL_TRY(db::InsertPlacement(ctx, tx,
                                   {.id = id,
                                    .org_id = tx.Org(),
                                    .host_id = host.host.Device,
                                    .kind = Text(kind),
                                    .name = name,
                                    .port = port,
                                    .v6_addr = v6,
                                    .v4_addr = v4,
                                    .image = std::string(image)}));
    row p{.id = id, .org_id = tx.Org(), .host_id = host.host.Device, .kind = kind, .name = name};
    // Minted inside this transaction, so a new placement isn't stored without a code.
    KORVEL_TRY(mintIn(ctx, tx, Now(), host.host.Kid, p));
    core::Audit(ctx, tx, kActor, "edge.placement.create", id,
                reconcile::createDetail{
                    .host = host.host.Device, .kind = Text(kind), .port = port, .name = name});
    return Ok();
  }));
  return id;
}

// True if the placement's device row is missing or has a gone status. A placement without a device
// gives false, since no instance has existed to be gone.
Result<bool> Reconciler::instanceGone(const Context& ctx, const row& p) {
  namespace db = store::db;
  if (!p.device_id) return false;
  bool gone = false;
  KORVEL_TRY(Core.DB->InOrg(ctx, p.org_id, [&](store::Tx& tx) -> Status {
    Result<db::Device> d =
        db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = NamedDevice(*p.device_id)});
    if (!d) {
      if (!Is(d.error(), store::kErrNoRows)) return Fail(d.error());
      gone = true;
      return Ok();
    }
    gone = reconcile::goneStatus(d->status);
    return Ok();
  }));
  return gone;
}

// Revokes the device first, then deletes the rows in one transaction. If the second part fails the
// row is still there, and the next pass tries again: instanceGone then finds the device revoked
// and the revoke is skipped.
Status Reconciler::remove(const Context& ctx, const row& p) {
  namespace db = store::db;
  if (p.device_id && !KORVEL_TRY(instanceGone(ctx, p))) {
    DeviceID device = KORVEL_TRY(ids::Known<DeviceID>("device id", *p.device_id));
    Status st = core::RevokeDevice(Core, ctx, p.org_id, device, kActor);
    // The device may have vanished since the check above, which is as good as revoked.
    if (!st && !Is(st.error(), core::kErrNotFound)) return st;
  }
  return Core.DB->InOrg(ctx, p.org_id, [&](store::Tx& tx) -> Status {
    db::OrgAndId k{.org_id = p.org_id, .id = p.id};
    KORVEL_TRY(db::RevokePlacementCodes(ctx, tx, k));
    KORVEL_TRY(db::DeletePlacement(ctx, tx, k));
    KORVEL_TRY(db::DeletePlacementLeases(ctx, tx, k));
    // Frees the port, which freePort can then hand out again.
    KORVEL_TRY(
        db::DeleteEdgePort(ctx, tx, {.org_id = p.org_id, .host = p.host_id, .port = p.port}));
    KORVEL_TRY(core::Bump(ctx, tx));
    core::Audit(ctx, tx, kActor, "edge.placement.remove", p.id,
                reconcile::removeDetail{.host = p.host_id, .port = p.port, .device = p.device_id});
    return Ok();
  });
}

Status Reconciler::markLive(const Context& ctx, const row& p) {
  namespace db = store::db;
  return Core.DB->InOrg(ctx, p.org_id, [&](store::Tx& tx) -> Status {
    // The mark, the bump and the audit entry share one transaction, so they are stored together or
    // not at all.
    KORVEL_TRY(db::MarkPlacementLive(ctx, tx, {.org_id = p.org_id, .id = p.id, .at = Now()}));
    KORVEL_TRY(core::Bump(ctx, tx));
    core::Audit(ctx, tx, kActor, "edge.placement.live", p.id,
                reconcile::liveDetail{.device = p.device_id});
    return Ok();
  });
}

// Runs one pass. The order matters: removals come before placing so that their capacity and ports
// can be reused in the same pass, and lost devices are handled before the live check so that a
// replaced placement isn't marked live.
core::Answered<std::optional<Report>> Reconciler::Reconcile(const Context& ctx) {
  using Out = core::Answered<std::optional<Report>>;
  auto early = [](const Error& e) { return Out{.answer = std::nullopt, .err = Fail(e)}; };
  // Without a release gate there is no tick, and missing keys are refused further down.
  if (Releases) {
    if (Status st = Releases->Tick(ctx); !st)
      return early(Error::Prefix("placement: release tick", st.error()));
  }
  Result<std::vector<hostState>> hs = hosts(ctx);
  if (!hs) return early(hs.error());
  Result<std::vector<orgState>> os = orgs(ctx);
  if (!os) return early(os.error());
  Result<std::vector<row>> ps = placements(ctx);
  if (!ps) return early(ps.error());

  hostIndex byHost;
  // The hosts are moved into the index, so from here on byHost is the one to read, not hs.
  for (hostState& h : *hs) byHost[h.host.Device] = std::move(h);
  std::map<std::string, const orgState*> byOrg;
  // byOrg and byKey point into the vectors os and ps, which must not grow or be reordered while
  // the maps are in use.
  for (const orgState& o : *os) byOrg[o.id] = &o;
  std::map<std::string, row*> byKey;
  for (row& p : *ps) {
    byKey[keyOf(p)] = &p;
    // Counts the existing placements per host, including those about to be removed; the removal
    // loop takes those off again.
    if (auto it = byHost.find(p.host_id); it != byHost.end()) ++it->second.count;
  }

  std::set<std::string> wanted;
  for (const orgState& o : *os) {
    // Such an org gets no wanted keys, so its existing placements are removed below.
    if (o.status != OrgStatus::kActive || o.profile == "v0compat") continue;
    for (const auto& [id, h] : byHost) {
      // Only a missing or gone device drops the host's keys. A host that is merely not usable
      // keeps them, and so keeps its placements.
      if (!h.status || reconcile::goneStatus(*h.status)) continue;
      std::string base = o.id + "|" + id + "|";
      // A relay host serves the orgs with hosted_relay on. A lighthouse host gets one lighthouse
      // per org, and a second placement, fedlighthouse, while the org has grants.
      if (h.host.Role == DeviceKind::kRelay) {
        if (o.relay) wanted.insert(base + "relay");
      } else if (h.host.Role == DeviceKind::kLighthouse) {
        wanted.insert(base + "lighthouse");
        if (o.grants > 0) wanted.insert(base + "fedlighthouse");
      }
    }
  }

  Report rep;
  std::vector<row*> remaining;
  for (row& p : *ps) {
    std::string key = keyOf(p);
    if (wanted.contains(key)) {
      remaining.push_back(&p);
      continue;
    }
    if (Status st = remove(ctx, p); !st)
      return early(Error::Prefix(fmt::format("placement: remove {}", p.id), st.error()));
    rep.removed.push_back(p.id);
    if (auto it = byHost.find(p.host_id); it != byHost.end()) --it->second.count;
    byKey.erase(key);
  }

  // Copies rep when called, so the report holds what was done up to the failing step.
  auto late = [&rep](const Error& e) { return Out{.answer = rep, .err = Fail(e)}; };
  const Time t = Now();
  for (row* p : remaining) {
    auto h = byHost.find(p->host_id);
    auto o = byOrg.find(p->org_id.Text());
    if (o == byOrg.end() || h == byHost.end()) continue;
    // The instance's device as the org's read found it: the same answer as
    // instanceGone's, without a transaction per placement.
    bool gone = false;
    if (p->device_id) {
      auto d = o->second->devices.find(*p->device_id);
      gone = d == o->second->devices.end() || reconcile::goneStatus(d->second);
    }
    if (gone) {
      // True marks a replacement of a lost device, false a fresh code for a placement that has
      // none. Only the first applies to a row with a device.
      if (Status st = mint(ctx, h->second, true, *p); !st) return late(st.error());
      rep.replaced.push_back(p->id);
      // Cleared in memory too, so the live check below passes over this row even if the host still
      // reports the old instance as running.
      p->device_id.reset();
      p->live_since.reset();
    } else if (!p->device_id && (!p->code_expires || *p->code_expires <= t)) {
      // A missing expiry counts as ended, and so does one equal to t.
      if (Status st = mint(ctx, h->second, false, *p); !st) return late(st.error());
      rep.reminted.push_back(p->id);
    }
  }

  // Lives until Reconcile returns, so the orgs are told after rollout and alarms, and also when a
  // later step fails.
  reconcile::fedLiveOnExit fed(*this, ctx);
  for (row* p : remaining) {
    auto h = byHost.find(p->host_id);
    if (h == byHost.end() || !p->device_id || p->live_since) continue;
    // Looked up by placement ID in the host's last report. An instance that is absent or in
    // another state waits for a later pass.
    const protocol::EdgeInstanceInfo* i = h->second.host.InstanceOf(p->id);
    if (!i || i->state != "running") continue;
    if (Status st = markLive(ctx, *p); !st) return late(st.error());
    rep.live.push_back(p->id);
    if (p->kind == PlacementKind::kFedLighthouse) fed.add(p->org_id);
  }

  std::vector<std::string> missing;
  // wanted is sorted, so the missing keys come out in byte order. That order decides who gets the
  // lower ports and the last free places.
  for (const std::string& k : wanted)
    if (!byKey.contains(k)) missing.push_back(k);
  std::string image;
  if (!missing.empty()) {
    // Asked for only when a key is missing, so a pass with nothing to place doesn't depend on the
    // image.
    Result<std::string> img = currentImage(ctx);
    if (!img && !Is(img.error(), kErrNoReleaseImage)) return late(img.error());
    if (!img) {
      rep.refused.insert(rep.refused.end(), missing.begin(), missing.end());
      missing.clear();
    } else {
      image = *img;
    }
  }
  for (const std::string& key : missing) {
    // For "o1|h1|relay", a is 2 and b is 5: the org is characters 0 to 1, the host is the 5 - 2 -
    // 1 = 2 characters from 3, and the kind starts at 6.
    size_t a = key.find('|'), b = key.find('|', a + 1);
    std::string org = key.substr(0, a), host = key.substr(a + 1, b - a - 1);
    Result<PlacementKind> kind = ParseEnum<PlacementKind>(key.substr(b + 1));
    if (!kind) return late(kind.error());
    // The lookups here and on the next line can't miss, since the key was built from entries of
    // both maps.
    hostState& h = byHost.at(host);
    const orgState& o = *byOrg.at(org);
    // Skipped without a refusal or an alarm; the key is still missing on the next pass and is
    // tried again then.
    if (!h.usable) continue;
    if (h.count < h.host.Capacity) {
      Result<std::string> id = place(ctx, o, h, *kind, image);
      if (id) {
        // Keeps the cap right for later keys on the same host in this pass.
        ++h.count;
        rep.placed.push_back(*id);
      } else if (Is(id.error(), kErrNoFreePort)) {
        rep.refused.push_back(key);
        // The subjects end in "ports" and "cap", which keeps the two conditions of one host apart.
        // No org is given, as the alarm concerns the host.
        alarm(ctx, rep, std::nullopt, "edge.cap-reached", host + " ports",
              fmt::format("edge host {} has no free port in {}-{}", host, h.host.PortLo,
                          h.host.PortHi));
      } else {
        return late(Error::Prefix(fmt::format("placement: place {}", key), id.error()));
      }
    } else {
      rep.refused.push_back(key);
      alarm(ctx, rep, std::nullopt, "edge.cap-reached", host + " cap",
            fmt::format("edge host {} is at its cap of {} placements: {} for {} refused", host,
                        h.host.Capacity, *kind, o.handle));
    }
  }

  if (Status st = rollout(ctx, rep, *os, byHost); !st) return late(st.error());
  // Run before the return statement copies rep, so the alarms it adds are in the answer even if it
  // fails.
  Status st = alarms(ctx, rep, byHost, *os);
  return Out{.answer = rep, .err = st};
}

}  // namespace korvel::edge::placement
