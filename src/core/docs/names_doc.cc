/*
 * Gathers one org's rows through a renderRows and turns them into documents. Both names documents
 * go through ownNameRecords into a namesDoc that is marshalled to JSON, while renderNft and
 * renderNat64 pick one site's NAT mappings and hand them to the nft builders. The overloads that
 * take a store::Tx build a renderRows of their own and forward to the other form, so the logic has
 * one home. Store errors travel back through KORVEL_TRY; kErrNoNftDoc stands apart from them,
 * meaning that a site gets no ruleset.
 */
#include "core/docs/names_doc.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "base/json.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "core/docs/egress_render.h"
#include "core/docs/render_rows.h"
#include "core/netpolicy/nat.h"
#include "core/service/errors.h"
#include "render/nft/nat64.h"
#include "render/nft/ruleset.h"
#include "render/profile/korvel.h"
#include "store/conn.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/reservations.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::HTTPSFront);
// Where int64_t is long, as on 64-bit Linux, this is the std::vector<int64_t> that ports() decodes
// a mapping's column into.
KORVEL_JSON_LOCAL(std::vector<long>);

namespace korvel::core {
namespace db = store::db;

namespace names_doc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Both renderers put the org's own zone first; partner zones, if there are any, follow it in the
// order given.
struct namesDoc {
  int64_t ttl = 0;
  std::vector<namesZone> zones;
};
// The names listed here become the JSON keys, in this order, so renaming or moving a field changes
// the document machines read.
BOOST_DESCRIBE_STRUCT(namesDoc, (), (ttl, zones))

bool statusCounts(std::string_view s) {
  // An allow list: a status missing here, such as "revoked", loses its names in the technician
  // document, and so will a new status until it is added.
  return s == "active" || s == "dormant" || s == "pending" || s == "suspended";
}

Bytes marshal(const namesDoc& d) { return ToBytes(json::Marshal(d)); }

// The profile is part of the executable: a build that can't load it is broken.
const render::profile::KorvelProfile& profile() {
  // A local static is initialised once, on first use and thread-safely, so the reference handed
  // out stays valid while the process runs. A names render doesn't reach this.
  static const render::profile::KorvelProfile p = [] {
    Result<render::profile::KorvelProfile> got = render::profile::Korvel();
    if (!got) {
      LogLine("fatal: " + got.error().text());
      std::abort();
    }
    return std::move(*got);
  }();
  return p;
}

// A mapping's ports: none when the column is empty; a failure wraps the
// no-document error, so the gateway keeps the ruleset it has. The gateway
// then gets no signal, so the fault is logged for the operator.
Result<std::vector<int64_t>> ports(const db::NatMapping& m) {
  std::vector<int64_t> out;
  // SQL NULL and empty text both give an empty list, which is a success and not a fault.
  if (!m.ports || m.ports->text.empty()) return out;
  // The column holds a JSON list of numbers: [443, 8443] gives two ports, while the JSON string
  // "22" fails here.
  if (Status st = json::Unmarshal(m.ports->text, &out); !st) {
    LogRecord("WARN", "render: a NAT mapping's ports don't decode: its site keeps its old ruleset",
              {{"site", m.site_id}, {"mapping", m.id}, {"ports", m.ports->text}});
    // Wrapping lets callers match the result with Is(err, kErrNoNftDoc) while the text still names
    // the mapping and the cause.
    return Fail(Error::Wrapped(fmt::format("{}: NAT mapping {}'s ports {}: {}", kErrNoNftDoc.text(),
                                           m.id, m.ports->text, st.error().text()),
                               kErrNoNftDoc));
  }
  return out;
}

}  // namespace names_doc

Result<std::vector<nameRecord>> ownNameRecords(const Context& ctx, renderRows& rows,
                                               bool by_status) {
  std::vector<db::Name> names = KORVEL_TRY(db::ListNames(ctx, rows.tx(), rows.tx().Org()));
  // Keyed by the whole target text, "device:<id>" or "nat:<id>", so a name's target is looked up
  // as it stands and the two kinds of id can't collide.
  std::map<std::string, std::string, std::less<>> addr;
  for (const db::NamedDevice& d : *KORVEL_TRY(rows.namedDevices(ctx)))
    if (!by_status || names_doc::statusCounts(d.status))
      addr["device:" + d.id] = d.v6_addr.String();
  // Records carry AAAA addresses, so an IPv4 mapping stays out of the map and a name that points
  // at one finds nothing.
  for (const db::NatMapping& m : *KORVEL_TRY(rows.natMappings(ctx)))
    if (m.family == "v6") addr["nat:" + m.id] = m.nat_ip.String();
  std::vector<nameRecord> out;
  for (const db::Name& n : names) {
    std::string a;
    // The stored text is passed on unparsed: "aaaa:FD00:0::1" becomes "FD00:0::1", with case and
    // spelling kept.
    if (n.target.starts_with("aaaa:"))
      a = n.target.substr(5);
    else if (auto it = addr.find(n.target); it != addr.end())
      a = it->second;
    // Reached by an unknown id, an unknown kind, a device the status filter left out and a bare
    // "aaaa:". The name is dropped without an error, so one stale target can't fail the render.
    if (a.empty()) continue;
    out.push_back({.name = n.label, .aaaa = {a}, .state = Text(n.state)});
  }
  return out;
}

Result<std::vector<nameRecord>> ownNameRecords(const Context& ctx, store::Tx& tx, bool by_status,
                                               const db::Org& org) {
  renderRows rows(tx, org);
  return ownNameRecords(ctx, rows, by_status);
}

Result<Bytes> renderNames(const Context& ctx, renderRows& rows, std::string_view zone,
                          const std::vector<namesZone>& partners) {
  // No status filter here: a revoked device's name still resolves for the org's devices, unlike in
  // renderTechNames.
  std::vector<nameRecord> own = KORVEL_TRY(ownNameRecords(ctx, rows, false));
  names_doc::namesDoc d{.ttl = kNamesTTL};
  // The zone is listed even when it has no records; they are then written as [], whereas a partner
  // zone whose records are unset is written as null.
  d.zones.push_back({.records = std::move(own), .zone = std::string(zone)});
  d.zones.insert(d.zones.end(), partners.begin(), partners.end());
  return names_doc::marshal(d);
}

Result<Bytes> renderNames(const Context& ctx, store::Tx& tx, std::string_view zone,
                          const std::vector<namesZone>& partners, const db::Org& org) {
  renderRows rows(tx, org);
  return renderNames(ctx, rows, zone, partners);
}

Result<Bytes> renderTechNames(const Context& ctx, renderRows& rows, std::string_view zone,
                              bool names_on) {
  std::vector<nameRecord> own;
  // With names off no rows are read, and the zone goes out with an empty list.
  if (names_on) own = KORVEL_TRY(ownNameRecords(ctx, rows, true));
  names_doc::namesDoc d{.ttl = kTechNamesTTL};
  d.zones.push_back({.records = std::move(own), .zone = std::string(zone)});
  return names_doc::marshal(d);
}

Result<Bytes> renderTechNames(const Context& ctx, store::Tx& tx, std::string_view zone,
                              bool names_on, const db::Org& org) {
  renderRows rows(tx, org);
  return renderTechNames(ctx, rows, zone, names_on);
}

bool techNamesOn(const SettingsMap& settings) {
  auto it = settings.find("tech_names");
  if (it == settings.end()) return false;
  std::string v;
  // The value is JSON text, so it must be "on" with its quotes; true, or text that doesn't decode
  // as a string, counts as off.
  return json::Unmarshal(it->second, &v) && v == "on";
}

Result<std::string> renderNft(const Context& ctx, renderRows& rows, std::string_view site_id,
                              bool nat64, std::string_view overlay_iface) {
  store::Tx& tx = rows.tx();
  const db::Org& org = rows.org();
  db::Site site =
      KORVEL_TRY(db::GetSite(ctx, tx, {.org_id = tx.Org(), .id = std::string(site_id)}));
  if (!site.lan_iface || site.lan_iface->empty()) return Fail(kErrNoNftDoc);
  const std::vector<db::NatMapping>& maps = *KORVEL_TRY(rows.natMappings(ctx));

  // Set at the first IPv6 mapping of the site, so an unset value tells the code below that there
  // is no NAT64 to render.
  std::optional<render::nft::NAT64Rules> rules;
  if (nat64) {
    const render::profile::KorvelProfile& p = names_doc::profile();
    for (const db::NatMapping& m : maps) {
      if (m.site_id != site_id || m.family != "v6") continue;
      if (!rules)
        rules = render::nft::NAT64Rules{.Pool = p.nat64.pool,
                                        .Tun = p.nat64.tun,
                                        .Overlay = p.tun_dev,
                                        .FrontPort = p.nat64.front_port};
      // One undecodable ports column gives up the whole ruleset, not just its mapping.
      std::vector<int64_t> ports = KORVEL_TRY(names_doc::ports(m));
      rules->Mappings.push_back({.Addr = m.nat_ip,
                                 .LANIP = m.lan_ip,
                                 .Ports = std::move(ports),
                                 .HTTPS = m.https && !m.https->empty()});
    }
  }
  // With an IPv4 prefix the org gets a ruleset even if the site has no mappings, as egress and the
  // range itself still have to be rendered.
  if (org.v4_prefix) {
    std::vector<render::nft::Mapping> v4;
    for (const db::NatMapping& m : maps) {
      if (m.site_id != site_id || m.family != "v4") continue;
      std::vector<int64_t> ports = KORVEL_TRY(names_doc::ports(m));
      v4.push_back({.nat_ip = m.nat_ip.String(), .lan_ip = m.lan_ip.String(), .ports = ports});
    }
    const std::vector<liveEgress>& live = *KORVEL_TRY(rows.liveEgress(ctx));
    const std::vector<db::Device>& devices = *KORVEL_TRY(rows.egressSources(ctx, site_id));
    std::vector<db::Reservation> res = KORVEL_TRY(db::ListReservations(ctx, tx, tx.Org()));
    IPPrefix range = org.v4_prefix->Masked();
    std::vector<render::nft::Egress> egress = egressNft(live, site_id, devices, res, range);
    return render::nft::BuildKorvelRulesetEgress(range, *site.lan_iface, v4, rules, overlay_iface,
                                                 egress);
  }
  // Without IPv4 there is no range and no egress, so the overlay interface argument is left out
  // too.
  if (rules)
    return render::nft::BuildKorvelRulesetEgress(std::nullopt, *site.lan_iface, {}, rules, "", {});
  return Fail(kErrNoNftDoc);
}

Result<std::string> renderNft(const Context& ctx, store::Tx& tx, std::string_view site_id,
                              bool nat64, std::string_view overlay_iface, const db::Org& org) {
  renderRows rows(tx, org);
  return renderNft(ctx, rows, site_id, nat64, overlay_iface);
}

Result<Bytes> renderNat64(const Context& ctx, renderRows& rows, std::string_view site_id,
                          int64_t mtu) {
  db::Site site = KORVEL_TRY(
      db::GetSite(ctx, rows.tx(), {.org_id = rows.tx().Org(), .id = std::string(site_id)}));
  if (!site.nat64_prefix) return Bytes{};
  const std::vector<db::NatMapping>& maps = *KORVEL_TRY(rows.natMappings(ctx));
  // Kept apart from fronts: a site whose IPv6 mappings have no https still gets a document, with
  // an empty list of fronts.
  bool any = false;
  std::vector<render::nft::NAT64Front> fronts;
  for (const db::NatMapping& m : maps) {
    if (m.site_id != site_id || m.family != "v6") continue;
    any = true;
    if (!m.https || m.https->empty()) continue;
    std::string_view text = AsText(*m.https);
    HTTPSFront f;
    // Unlike undecodable ports in renderNft, this is a plain error that fails the render.
    if (Status st = json::Unmarshal(text, &f); !st)
      return Fail(
          fmt::format("core: NAT mapping {}'s https {}: {}", m.id, text, st.error().text()));
    fronts.push_back({.addr = m.nat_ip.String(), .lan_port = f.lan_port, .upstream = f.upstream});
  }
  if (!any) return Bytes{};
  const render::profile::KorvelProfile& p = names_doc::profile();
  std::string doc = KORVEL_TRY(
      render::nft::BuildNAT64Doc(*site.nat64_prefix, p.nat64.pool, mtu, p.nat64.tun, fronts));
  return ToBytes(doc);
}

Result<Bytes> renderNat64(const Context& ctx, store::Tx& tx, const OrgID& org_id,
                          std::string_view site_id, int64_t mtu) {
  // Just the id is filled in. The form called below doesn't itself read rows.org(); code added
  // there that does would see default fields on this path.
  db::Org org{.id = org_id.Text()};
  renderRows rows(tx, org);
  return renderNat64(ctx, rows, site_id, mtu);
}

}  // namespace korvel::core
