/*
 * Rebuilds the v0 view of an imported org from its stored rows, within the caller's transaction.
 * Project reads the org row first, then fills the policy, port catalog, blocklist, sites, egress
 * entries and devices in turn. The order matters: egress needs the site slugs and the NAT sites
 * gathered by the site loop. A failed query ends the call, while several of the stored JSON
 * columns fall back to empty when they can't be read. Devices and their addresses are returned
 * keyed by device id.
 */
#include "importv0/project.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <set>

#include "base/egress_status.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/service/errors.h"
#include "importv0/export.h"
#include "importv0/render.h"
#include "policy/egress/rules.h"
#include "policy/egress/text.h"
#include "store/conn.h"
#include "store/db/core.h"
#include "store/db/importv0.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(std::vector<long>);
KORVEL_JSON_LOCAL(std::vector<std::string>);

namespace korvel::importv0 {
namespace project_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;

// A decoded value of a site row as its text (str's rules).
std::string textOf(const boost::json::object& o, std::string_view key) {
  // A missing key and a null both read as ""; a value that is no string, such as a number, goes
  // through str as JSON text.
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(v->as_string());
  return str(json::RawJson{boost::json::serialize(*v)});
}

std::vector<std::string> listOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return {};
  return policy::egress::ParseList(*v);
}

struct CatalogsJSON {
  // Kept raw so that each entry is decoded by itself, and one malformed profile doesn't cost the
  // others.
  std::map<std::string, json::RawJson> profiles;
  std::map<std::string, json::RawJson> egress;
};
BOOST_DESCRIBE_STRUCT(CatalogsJSON, (), (profiles, egress))

struct Scope {
  std::vector<std::string> ips;
  // Decoded only so that Project can refuse a rule that has any.
  std::vector<std::string> groups;
};
BOOST_DESCRIBE_STRUCT(Scope, (), (ips, groups))

struct PortsJSON {
  // Serves both a catalog entry and a profile row, whose bare list Project wraps in an object
  // first.
  std::vector<render::dadaze::PortValue> ports;
};
BOOST_DESCRIBE_STRUCT(PortsJSON, (), (ports))

struct AgentOS {
  std::string os;
};
BOOST_DESCRIBE_STRUCT(AgentOS, (), (os))

// The value as an object; an empty one when it is not.
boost::json::object objectOf(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return {};
  return std::move(v->as_object());
}

}  // namespace project_cc

using namespace project_cc;

Result<Projected> Project(const Context& ctx, store::Tx& tx) {
  const std::string& org = tx.OrgText();
  auto row = db::ProjectV0Org(ctx, tx, org);
  if (!row) {
    // No row means the org didn't come from a v0 import, which callers can tell from a database
    // error.
    if (Is(row.error(), store::kErrNoRows)) return Fail(core::kErrNotV0Import);
    return Fail(row.error());
  }
  if (!row->v4_prefix) return Fail("importv0: the imported org has no v4 range");
  Projected out{.Slug = row->slug, .State = row->state};
  V0Org& o = out.Org;
  o.CIDR = row->v4_prefix->Masked().String();
  auto pol = render::profile::ParseV0Policy(row->policy.text);
  if (!pol) return Fail(Error::Prefix("policy", pol.error()));
  o.Policy = std::move(*pol);

  CatalogsJSON cats;
  // Reset on failure, so that a half-filled value isn't used.
  if (!json::Unmarshal(row->catalogs.text, &cats)) cats = {};
  for (const auto& [name, entry] : cats.profiles) {
    if (name.starts_with("_")) continue;
    PortsJSON ce;
    if (json::Unmarshal(entry.text, &ce)) o.Catalog[name] = {.ports = std::move(ce.ports)};
  }
  // Runs after the imported catalog, so a stored profile replaces an imported one of the same
  // name.
  for (const auto& p : KORVEL_TRY(db::ProjectV0Profiles(ctx, tx, org))) {
    PortsJSON ce;
    (void)json::Unmarshal("{\"ports\":" + p.ports.text + "}", &ce);
    o.Catalog[p.name] = {.ports = std::move(ce.ports)};
  }

  std::vector<std::string> listed;
  if (!json::Unmarshal(row->blocklist.text, &listed)) listed.clear();
  // Only native fingerprints are checked against this set; the imported list keeps its order and
  // its own repeats. Imported a, a and native a, b give a, a, b.
  std::set<std::string> seen(listed.begin(), listed.end());
  o.Blocklist = listed;
  for (std::string& fp : KORVEL_TRY(db::ProjectV0NativeBlocklist(ctx, tx, org)))
    if (seen.insert(fp).second) o.Blocklist.push_back(std::move(fp));

  const boost::json::object siteRows = objectOf(row->site_rows.text);
  std::map<std::string, std::vector<std::string>> gatewaysBySite;
  // Gateways without a site are left out; the rest are the fallback for sites whose row names no
  // overlay addresses.
  for (const auto& g : KORVEL_TRY(db::ProjectV0Gateways(ctx, tx, org)))
    if (g.site_id) gatewaysBySite[*g.site_id].push_back(g.v4_addr.String());

  const auto sites = KORVEL_TRY(db::ListSites(ctx, tx, org));
  const auto nats = KORVEL_TRY(db::ListNatMappings(ctx, tx, org));
  std::vector<render::profile::V0NATSite> natSites;
  // Site id to slug: egress rows refer to sites by id, v0 by slug.
  std::map<std::string, std::string> slugOf;
  for (const auto& s : sites) {
    slugOf[s.id] = s.slug;
    boost::json::object sr;
    // The imported row holds what the site table doesn't, such as the LAN interface. Without one,
    // these fields stay empty.
    if (const auto* v = siteRows.if_contains(s.slug); v && v->is_object()) sr = v->as_object();
    V0Site vs{.Slug = s.slug, .NATSlice = s.nat_slice ? s.nat_slice->String() : ""};
    for (const IPPrefix& l : s.lan_cidrs) vs.LANCIDRs.push_back(l.String());
    vs.LANIface = textOf(sr, "lan_iface");
    vs.Gateways = listOf(sr, "gateway_hostnames");
    std::vector<std::string> natGateways = listOf(sr, "gateway_overlay_ips");
    // The imported addresses win; a site with neither source gets an empty list.
    if (natGateways.empty()) natGateways = gatewaysBySite[s.id];
    for (const auto& m : nats) {
      // The query returns the mappings of the whole org, so each site picks out its own.
      if (m.site_id != s.id) continue;
      std::vector<int64_t> ports;
      if (m.ports && !json::Unmarshal(m.ports->text, &ports)) ports.clear();
      vs.Mappings.push_back(
          {.nat_ip = m.nat_ip.String(), .lan_ip = m.lan_ip.String(), .ports = std::move(ports)});
      vs.ZoneRules.push_back({.NATIP = m.nat_ip.String(), .Zone = m.zone, .Profiles = m.profiles});
    }
    // Must come before vs is moved into o.Sites below. A site without a NAT slice is still listed
    // there, but not in the policy's NAT sites.
    if (!vs.NATSlice.empty())
      natSites.push_back({.site = s.slug, .slice = vs.NATSlice, .gateways = natGateways});
    o.Sites.push_back(std::move(vs));
  }
  // Has to be set before the egress loop, where ResolveVia is given this policy.
  o.Policy.nat_sites = std::move(natSites);

  const auto egress = KORVEL_TRY(db::ListEgressRows(ctx, tx, org));
  std::map<std::string, std::vector<std::string>> catalog;
  for (const auto& c : KORVEL_TRY(db::ProjectV0Catalog(ctx, tx, org))) {
    std::vector<std::string> cidrs;
    for (const IPPrefix& p : c.cidrs) cidrs.push_back(p.String());
    catalog[c.name] = std::move(cidrs);
  }
  auto prof = render::profile::V0Compat();
  if (!prof) return Fail(prof.error());  // the built-in profile: a defect of the program
  const policy::egress::Policy rules{.Profile = *prof};
  // Entries that came with the policy text are dropped, as the list is rebuilt from the stored
  // rows; otherwise rules would appear twice.
  o.Policy.egress.clear();
  for (const auto& g : egress) {
    // Tested first, so a row that is no longer live can't fail the projection through its anchors
    // or scope.
    if (!EgressLive(g.status)) continue;
    std::vector<std::string> anchors;
    for (const std::string& id : g.anchor_sites) {
      auto it = slugOf.find(id);
      // An anchor of unknown site fails the whole call rather than leaving the rule with fewer
      // anchors.
      if (it == slugOf.end())
        return Fail(fmt::format("egress {}: anchor site {} isn't a site of this org", g.name, id));
      anchors.push_back(it->second);
    }
    std::vector<std::string> prefixes;
    // A catalog reference takes precedence over the row's own ranges, which are then not read.
    if (g.catalog_ref) {
      if (auto it = catalog.find(*g.catalog_ref); it != catalog.end()) prefixes = it->second;
    } else if (g.cidrs) {
      for (const IPPrefix& p : *g.cidrs) prefixes.push_back(p.String());
    }
    Scope scope;
    if (!json::Unmarshal(g.device_scope.text, &scope)) scope = {};
    // The entry below is built from the scope's addresses alone, so the groups would be lost
    // without a word.
    if (!scope.groups.empty())
      return Fail(fmt::format("egress {}: scoped by group, which v0 can't express", g.name));
    auto via = policy::egress::ResolveVia(anchors, o.Policy);
    if (!via) return Fail(Error::Prefix(fmt::format("egress {}", g.name), via.error()));
    auto entry =
        rules.BuildProjectionEntry(g.name, prefixes, Text(g.status), anchors, *via, scope.ips);
    if (!entry) return Fail(Error::Prefix(fmt::format("egress {}", g.name), entry.error()));
    o.Policy.egress.push_back(std::move(*entry));
  }

  for (const auto& d : KORVEL_TRY(db::ProjectV0Devices(ctx, tx, org))) {
    // The row as imported, needed for the role and external_inbound, which are read from nowhere
    // else here.
    const boost::json::object v0 = objectOf(d.row.text);
    AgentOS agent;
    if (!json::Unmarshal(d.agent.text, &agent)) agent = {};
    V0Device vd{.IP = d.v4_addr.String(),
                .Role = textOf(v0, "role"),
                .Posture = d.posture,
                .Zone = d.zone,
                .Profiles = d.profiles,
                .OS = agent.os};
    if (const auto* ext = v0.if_contains("external_inbound"))
      vd.ExternalInbound = ParseExternal(json::RawJson{boost::json::serialize(*ext)});
    // Copied before vd is moved on the next line; afterwards its address could no longer be relied
    // on.
    out.IPs[d.id] = vd.IP;
    out.Devices.emplace(d.id, std::move(vd));
  }
  return out;
}

}  // namespace korvel::importv0
