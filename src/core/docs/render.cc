/*
 * Reads one device's rows in a single store snapshot, builds a render model from them and turns
 * the model into the documents the device gets. RenderDevice runs body inside the transaction and
 * the two TLS renders after it; body calls renderInputs for the model, appendConfig for the
 * configuration, then adds the documents that depend on kind and capabilities. The results gather
 * in Snapshot, whose Org, Device, TrustEnv and Settings must be filled before renderInputs reads
 * them. renderTechConfig takes the same path for a configuration and names, with a file layout
 * handed in by its caller.
 */
#include "core/docs/render.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/log.h"
#include "core/core.h"
#include "core/device/underlay.h"
#include "core/docs/diag_window.h"
#include "core/docs/egress_render.h"
#include "core/docs/names.h"
#include "core/docs/names_doc.h"
#include "core/docs/render_decode.h"
#include "core/docs/render_grants.h"
#include "core/docs/render_rows.h"
#include "core/docs/tls.h"
#include "core/netpolicy/egress_catalog.h"
#include "core/netpolicy/render_policy.h"
#include "core/org/settings.h"
#include "core/ports/edge_plane.h"
#include "core/ports/v0_renderer.h"
#include "core/render/snapshot.h"
#include "core/service/errors.h"
#include "core/service/leases.h"
#include "protocol/trust.h"
#include "render/dadaze/korvel.h"
#include "render/dadaze/yaml.h"
#include "render/profile/korvel.h"
#include "store/conn.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;
namespace dz = render::dadaze;

namespace render_device {

bool has(const std::vector<std::string>& caps, std::string_view cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// The org's own CA fingerprints of the model, ascending.
std::vector<std::string> ownCAs(const dz::Org& org) {
  std::vector<std::string> out;
  for (const dz::OrgCA& ca : org.CAs) out.push_back(ca.SHA);
  // Sorting makes the list independent of the order in which the CA rows arrived, so the same set
  // of CAs gives the same list.
  std::sort(out.begin(), out.end());
  return out;
}

// What the device walk gathers for the model.
struct walk {
  std::vector<IPAddr> siteRelays, hostedRelays;
  std::map<std::string, std::vector<IPAddr>> gateways;  // by site
  std::map<std::string, std::vector<IPAddr>> nat64;     // NAT64 gateways by site
  std::map<IPAddr, std::string> seenFrom;               // by gateway address
};

// Sorts the active devices into relays and gateways by site, and writes live lighthouses straight
// into org. A device with an entry in placed counts as hosted, and its instance decides whether it
// is live.
walk walkDevices(const Core& c, const std::vector<db::Device>& devices,
                 const std::map<std::string, PlacedInstance>& placed,
                 const std::map<std::string, SiteRelay>& relays, dz::Org& org) {
  walk w;
  for (const db::Device& d : devices) {
    if (d.status != DeviceStatus::kActive) continue;
    auto inst = placed.find(d.id);
    const bool hosted = inst != placed.end();
    // Holds for kinds without a liveness mark: a lighthouse that isn't hosted counts as live at
    // once, while a relay or gateway that isn't hosted needs edge_live_since.
    bool live = true;
    if (hosted)
      live = inst->second.LiveSince.has_value();
    else if (d.kind == DeviceKind::kRelay || d.kind == DeviceKind::kGateway)
      live = d.edge_live_since.has_value();
    if (d.kind == DeviceKind::kRelay && hosted) {
      if (live && (!c.EdgeProbe || inst->second.ProbeOKSince)) w.hostedRelays.push_back(d.v6_addr);
    } else if (d.kind == DeviceKind::kRelay) {
      auto r = relays.find(d.id);
      // A relay without a SiteRelay entry counts as not probed. With EdgeProbe set it is left out
      // even when live; with EdgeProbe unset, being live is enough.
      bool probed = r != relays.end() && r->second.ProbeOKSince;
      if (live && (!c.EdgeProbe || probed)) w.siteRelays.push_back(d.v6_addr);
    } else if (d.kind == DeviceKind::kGateway && d.site_id && live) {
      // A gateway without a site lands in no list. One whose stored capabilities include nat64-v1
      // goes into both maps, so the nat64 list of a site is a subset of its gateways list.
      w.gateways[*d.site_id].push_back(d.v6_addr);
      if (d.seen_from) w.seenFrom[d.v6_addr] = d.seen_from->String();
      if (has(d.caps, "nat64-v1")) w.nat64[*d.site_id].push_back(d.v6_addr);
    } else if ((d.kind == DeviceKind::kLighthouse || d.kind == DeviceKind::kFedLighthouse) &&
               live) {
      org.Lighthouses.push_back({.VPNAddr = d.v6_addr,
                                 .Alt = d.v4_addr,
                                 .Underlay = EdgeUnderlay(placed, d),
                                 .Federation = d.kind == DeviceKind::kFedLighthouse});
    }
  }
  return w;
}

// The snapshot body: the rows, then the documents (see RenderDevice).
// Builds the native configuration of the model and appends it as the
// "config" document; its grant inputs, for the names document after it.
Result<grantRender> appendConfig(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                                 Snapshot& snap, renderModel& m,
                                 const std::vector<std::string>& own, std::string_view what) {
  // Adds partners, grants and rules to m.Org and m.Device, so it has to run before BuildKorvel
  // reads them.
  grantRender grants = KORVEL_TRY(grantInputs(c, ctx, tx, org, snap, m.Org, m.Device));
  // Gives the build the admission check that partnerCAs also applies, with the org's own CAs as a
  // set the hook owns.
  dz::Options opts{.Admit = admitHook(c, ctx, org, OwnCASet(own.begin(), own.end()))};
  // Must stay ahead of the build, which dereferences c.Render.
  if (!c.Render) return Fail(NotBuilt("the render profile"));
  Result<dz::M> built = dz::BuildKorvel(*c.Render, m.Org, m.Device, opts);
  if (!built) return Fail(Error::Prefix(what, built.error()));
  std::string yaml = KORVEL_TRY(dz::YAML(*built));
  snap.Docs.push_back({.Kind = DocKind::kConfig,
                       .Media = "application/yaml",
                       .Content = ToBytes(yaml),
                       .OwnCAs = own,
                       .Proofs = grants.Proofs,
                       .PartnerTTL = grants.PartnerTTL});
  return grants;
}

// Fills the rows first and then stops as early as the device allows: an inactive device gets no
// documents, an edge host its certificate and placement, a splash device at most its certificate.
// The others go on to the model and a configuration.
Status body(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org_id,
            const DeviceID& device_id, const std::vector<std::string>& caps, Snapshot& snap) {
  const std::string& org = org_id.Text();
  snap.Org = KORVEL_TRY(db::GetOrg(ctx, tx, org_id));
  snap.Device = KORVEL_TRY(db::GetDevice(ctx, tx, {.org_id = org_id, .id = device_id}));
  Result<db::GetCurrentTrustDocRow> trust = db::GetCurrentTrustDoc(ctx, tx, org_id);
  if (!trust) return Fail(Error::Prefix("core: no current trust doc", trust.error()));
  snap.TrustEnv = std::move(trust->envelope);
  snap.TrustEpoch = trust->epoch;
  snap.TrustCtl = std::move(trust->controller_id);
  snap.Settings = KORVEL_TRY(Settings(ctx, tx));
  snap.Gen = KORVEL_TRY(db::GetGeneration(ctx, tx, org));
  // A device without a certificate is a normal case: no rows leaves snap.Cert empty and the render
  // goes on without that document, while another store error ends it.
  Result<db::IssuedCert> cert =
      db::GetLatestCertForDevice(ctx, tx, {.org_id = org_id, .device_id = snap.Device.id});
  if (cert)
    snap.Cert = std::move(*cert);
  else if (!Is(cert.error(), store::kErrNoRows))
    return Fail(cert.error());

  const db::Device& dev = snap.Device;
  // The rows read so far stay in snap, so the caller still sees the device's status, the settings
  // and the generation beside an empty document list.
  if (dev.status != DeviceStatus::kActive) return Ok();
  if (snap.Cert)
    snap.Docs.push_back({.Kind = DocKind::kCert,
                         .Media = "application/x-pem-file",
                         .Content = ToBytes(snap.Cert->pem)});
  if (dev.kind == DeviceKind::kEdgeHost) {
    Bytes placement = KORVEL_TRY(c.Edge->RenderPlacementDoc(ctx, tx, caps, dev));
    snap.Docs.push_back({.Kind = DocKind::kPlacement,
                         .Media = "application/json",
                         .Content = std::move(placement),
                         .Crit = {"placement"}});
    return Ok();
  }
  if (dev.kind == DeviceKind::kSplash) return Ok();

  // One rows object serves the model and the names, NAT64 and nftables documents, so these draw on
  // the same rows.
  renderRows rows(tx, snap.Org);
  renderModel m = KORVEL_TRY(renderInputs(c, ctx, rows, org_id, snap, caps));
  const std::vector<std::string> own = ownCAs(m.Org);
  // The v0compat renderer gets the first try. When it succeeds the render ends here, without
  // names, NAT64, nftables or node documents; kErrNotV0Import falls through to the native build
  // below, and another error ends the render.
  if (snap.Org.render_profile == "v0compat") {
    std::vector<std::string> pems;
    for (const dz::OrgCA& ca : m.Org.CAs) pems.push_back(ca.PEM);
    // PKI points into m, which must stay alive and unchanged until Render returns.
    const dz::Layout layout{.PKI = m.Device.ReportedPKI ? &*m.Device.ReportedPKI : nullptr,
                            .TunDev = m.Device.TunDev};
    Result<Bytes> yaml = c.V0Render->Render(ctx, tx, device_id, pems, layout);
    if (yaml) {
      snap.Docs.push_back({.Kind = DocKind::kConfig,
                           .Media = "application/yaml",
                           .Content = std::move(*yaml),
                           .OwnCAs = own});
      return Ok();
    }
    if (!Is(yaml.error(), kErrNotV0Import))
      return Fail(Error::Prefix("core: v0compat render", yaml.error()));
  }

  grantRender grants = KORVEL_TRY(appendConfig(c, ctx, tx, org_id, snap, m, own, "core: render"));

  // Has to follow appendConfig, because grants.Zones carries the partner zones found while the
  // configuration's grant inputs were gathered.
  if (has(caps, "names.v1")) {
    Bytes names = KORVEL_TRY(renderNames(ctx, rows, ZoneOf(c, snap.Org.handle), grants.Zones));
    snap.Docs.push_back(
        {.Kind = DocKind::kNames, .Media = "application/json", .Content = std::move(names)});
  }
  // The NAT64 and nftables documents are made for a site, and the dereferences of dev.site_id
  // below rely on this check.
  const bool gateway = dev.kind == DeviceKind::kGateway && dev.site_id.has_value();
  if (gateway && has(caps, "nat64-v1")) {
    // c.Render can be dereferenced from here on, since appendConfig has already failed the render
    // if it was null. An empty result means there is nothing to send, so no document is added.
    Bytes doc = KORVEL_TRY(renderNat64(ctx, rows, *dev.site_id, c.Render->tun_mtu));
    if (!doc.empty())
      snap.Docs.push_back(
          {.Kind = DocKind::kNat64, .Media = "application/json", .Content = std::move(doc)});
  }
  if (gateway && has(caps, "nft.v1")) {
    std::string tun = ReportedLayout(Text(dev.kind), agentReport(dev.agent)).TunDev;
    // The reported adapter name wins over the profile's. A report that fails the layout check
    // yields an empty name and so ends up with the profile's tun_dev.
    if (tun.empty()) tun = c.Render->tun_dev;
    // kErrNoNftDoc isn't a failure: the device goes without this document and the render
    // continues.
    Result<std::string> nft = renderNft(ctx, rows, *dev.site_id, has(caps, "nat64-v1"), tun);
    if (nft)
      snap.Docs.push_back({.Kind = DocKind::kNft, .Media = "text/plain", .Content = ToBytes(*nft)});
    else if (!Is(nft.error(), kErrNoNftDoc))
      return Fail(nft.error());
  }
  // Even with the capability, the document appears only when the site_node_image setting decodes
  // to a valid digest.
  if ((dev.kind == DeviceKind::kGateway || dev.kind == DeviceKind::kRelay) && has(caps, "node.v1"))
    if (std::optional<std::string> node = nodeDocContent(snap.Settings))
      snap.Docs.push_back({.Kind = DocKind::kNode,
                           .Media = "application/json",
                           .Content = ToBytes(*node),
                           .Crit = {"node"}});
  return Ok();
}

}  // namespace render_device

Result<renderModel> renderInputs(Core& c, const Context& ctx, store::Tx& tx, const OrgID& oid,
                                 const Snapshot& snap, const std::vector<std::string>& caps) {
  // These rows live only for this call; a caller that renders more documents from them passes its
  // own renderRows to the other overload.
  renderRows rows(tx, snap.Org);
  return renderInputs(c, ctx, rows, oid, snap, caps);
}

Result<renderModel> renderInputs(Core& c, const Context& ctx, renderRows& rows, const OrgID& oid,
                                 const Snapshot& snap, const std::vector<std::string>& caps) {
  using render_device::has;
  store::Tx& tx = rows.tx();
  const db::Org& o = snap.Org;
  const db::Device& self = snap.Device;
  renderModel m;
  dz::Org& org = m.Org;
  org.ID = o.id;
  org.Networks.push_back(o.v6_prefix);
  if (o.v4_prefix) org.Networks.push_back(*o.v4_prefix);

  protocol::ParsedTrustDoc trust = KORVEL_TRY(protocol::ParseTrustDoc(AsText(snap.TrustEnv)));
  std::set<std::string, std::less<>> listed;
  for (const protocol::TrustCA& ca : trust.doc.cas) listed.insert(ca.ca_sha);
  std::vector<db::Ca> cas = KORVEL_TRY(db::ListCAs(ctx, tx, o.id));
  // A CA needs both a listing in the trust document and a row that isn't retired. One found in the
  // table alone is left out, and so is one listed in the document alone, since the loop walks the
  // rows.
  for (const db::Ca& ca : cas)
    if (listed.contains(ca.ca_sha) && ca.state != CaState::kRetired)
      org.CAs.push_back({.SHA = ca.ca_sha, .State = Text(ca.state), .PEM = ca.pem});

  const bool gateway = self.kind == DeviceKind::kGateway && self.site_id;
  const std::vector<db::Device>& edge = *KORVEL_TRY(rows.edgeDevices(ctx));
  std::map<std::string, PlacedInstance> placed = KORVEL_TRY(c.Edge->PlacedInstances(ctx, tx, oid));
  std::map<std::string, SiteRelay> relays = KORVEL_TRY(c.Edge->SiteRelays(ctx, tx, oid));
  render_device::walk w = render_device::walkDevices(c, edge, placed, relays, org);
  // Site relays go ahead of hosted ones in the final list.
  org.Relays = w.siteRelays;
  org.Relays.insert(org.Relays.end(), w.hostedRelays.begin(), w.hostedRelays.end());
  org.Blocklist = KORVEL_TRY(db::ListBlocklist(ctx, tx, o.id));
  // The zone check below and takesPartners in the grant inputs both look into org.Zones, which
  // nothing before this call fills.
  KORVEL_TRY(policyInputs(ctx, tx, oid, org));
  // An unknown zone is only logged; the render carries on. The zone "tech" passes without an entry
  // in org.Zones.
  if ((self.kind == DeviceKind::kEndpoint || self.kind == DeviceKind::kMobile) &&
      self.zone != "tech" && !org.Zones.contains(self.zone))
    LogRecord("WARN", "render: the device's zone isn't one of the org's: it admits techs only",
              {{"org", o.id}, {"device", self.id}, {"zone", self.zone}});

  std::vector<db::Site> sites = KORVEL_TRY(db::ListSites(ctx, tx, o.id));
  // A site's slice is routed through its live gateways; a site with no slice or no live gateway
  // gets no route, so no route has an empty Via.
  for (const db::Site& s : sites)
    if (auto g = w.gateways.find(s.id); s.nat_slice && g != w.gateways.end() && !g->second.empty())
      org.NATRoutes.push_back({.Slice = *s.nat_slice, .Via = g->second});
  const std::vector<db::NatMapping>& maps = *KORVEL_TRY(rows.natMappings(ctx));
  for (const db::Site& s : sites) {
    // Needs a prefix, a live gateway with nat64-v1 and at least one v6 mapping of the site. For a
    // site with gateways A and B where only B has nat64-v1, the slice route above lists A and B,
    // and this one lists B.
    auto g = w.nat64.find(s.id);
    if (!s.nat64_prefix || g == w.nat64.end() || g->second.empty()) continue;
    bool v6 = std::any_of(maps.begin(), maps.end(), [&](const db::NatMapping& nm) {
      return nm.site_id == s.id && nm.family == "v6";
    });
    if (v6) org.NATRoutes.push_back({.Slice = *s.nat64_prefix, .Via = g->second});
  }
  const std::vector<liveEgress>& live = *KORVEL_TRY(rows.liveEgress(ctx));

  dz::Device& d = m.Device;
  const protocol::AgentInfo report = agentReport(self.agent);
  const reportedLayout layout = ReportedLayout(Text(self.kind), report);
  d.ID = self.id;
  d.Kind = self.kind;
  d.Groups = self.groups;
  d.Zone = self.zone;
  d.Profiles = self.profiles;
  d.Platform = renderPlatform(report);
  // These are the capabilities passed in by the caller, not those stored in the device row, which
  // walkDevices goes by for the gateways.
  d.Caps = caps;
  d.ReportedPKI = layout.PKI;
  d.TunDev = layout.TunDev;
  d.EgressRoutes =
      egressRoutesFor(live, w.gateways, w.seenFrom, Subnet(o.v6_prefix, kSubnetInfra).Addr(), self);
  // The hosted case is tested first, so a relay found in both maps advertises its instance's
  // addresses and port rather than the site relay's public address.
  if (auto inst = placed.find(self.id); inst != placed.end()) {
    d.ListenPort = inst->second.Port;
    d.AdvertiseAddrs = inst->second.Host.Underlay(inst->second.Port);
    d.Instance = true;
    // A hosted instance is a device row, so its id is of its form.
    if (has(caps, "edge.diag.v1"))
      d.DiagUntil = EdgeDiagUntil(snap.Settings,
                                  KORVEL_TRY(ids::Known<DeviceID>("device id", self.id)), Clock(c));
  } else if (auto r = relays.find(self.id); r != relays.end() && self.kind == DeviceKind::kRelay) {
    d.AdvertiseAddrs = {r->second.PublicAddr};
  }
  if (gateway) {
    for (const db::NatMapping& nm : maps) {
      // maps covers the whole org, so other sites' mappings are dropped here. A v6 mapping also
      // needs nat64-v1 among the caller's capabilities: without it the gateway receives the site's
      // other mappings only.
      if (nm.site_id != *self.site_id) continue;
      if (nm.family == "v6" && !has(caps, "nat64-v1")) continue;
      d.NATTargets.push_back({.Addr = nm.nat_ip, .Zone = nm.zone, .Profiles = nm.profiles});
    }
    d.EgressExits =
        egressExitsFor(live, *self.site_id, *KORVEL_TRY(rows.egressSources(ctx, *self.site_id)));
  }
  return m;
}

// The snapshot's rows must have been read already. The given layout replaces what renderInputs
// took from the stored agent report, and this must happen before appendConfig builds the
// configuration.
Status renderTechConfig(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                        Snapshot& snap, const std::vector<std::string>& caps,
                        const protocol::AgentInfo& layout) {
  renderRows rows(tx, snap.Org);
  renderModel m = KORVEL_TRY(renderInputs(c, ctx, rows, org, snap, caps));
  // Without paths in the given layout, those from the stored report stay. The adapter and platform
  // below are replaced in any case, even by empty values.
  if (layout.pki)
    m.Device.ReportedPKI = render::profile::PKIPaths{
        .ca = layout.pki->ca, .cert = layout.pki->cert, .key = layout.pki->key};
  m.Device.TunDev = layout.tun_dev;
  m.Device.Platform = renderPlatform(layout);
  const std::vector<std::string> own = render_device::ownCAs(m.Org);
  grantRender grants =
      KORVEL_TRY(render_device::appendConfig(c, ctx, tx, org, snap, m, own, "core: render tech"));
  if (render_device::has(caps, "names.v1")) {
    Bytes names = KORVEL_TRY(
        renderTechNames(ctx, rows, ZoneOf(c, snap.Org.handle), techNamesOn(snap.Settings)));
    snap.Docs.push_back(
        {.Kind = DocKind::kNames, .Media = "application/json", .Content = std::move(names)});
  }
  return Ok();
}

Status RenderDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& device,
                    const std::vector<std::string>& caps, Snapshot& snap) {
  // A failed body returns here, before the TLS renders are tried.
  KORVEL_TRY(c.DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
    return render_device::body(c, ctx, tx, org, device, caps, snap);
  }));
  // The TLS renders get no transaction and work from the filled snapshot. They are also called for
  // an inactive device, since body returns Ok for it.
  KORVEL_TRY(renderTLS(c, ctx, org, device, snap, caps));
  return renderSplashTLS(c, ctx, org, device, snap);
}

}  // namespace korvel::core
