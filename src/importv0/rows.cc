// The one org transaction of an import: every row inserted only when absent
// or updated only when it differs, each counted statement adding the rows
// it changed to the report's changed map under its kind.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <set>

#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "core/core.h"
#include "core/netpolicy/policy.h"
#include "core/org/tags.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "core/service/leases.h"
#include "importv0/importer.h"
#include "importv0/sites.h"
#include "protocol/keys.h"
#include "render/dadaze/ports.h"
#include "store/db/devices.h"
#include "store/db/importv0.h"
#include "store/db/instance.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(std::map<std::string, korvel::json::RawJson>);
KORVEL_JSON_LOCAL(std::vector<long>);
KORVEL_JSON_LOCAL(std::vector<std::string>);

namespace korvel::importv0 {
namespace rows_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;

// Runs counted statements of one transaction into the changed map.
class Counted {
 public:
  // Holds references only: the context, the transaction and the map must outlive this object.
  Counted(const Context& ctx, store::Tx& tx, std::map<std::string, int64_t>& changed)
      : ctx_(ctx), tx_(tx), changed_(changed) {}
  // A is deduced from the statement alone, as type_identity_t blocks deduction from args; this is
  // what lets callers pass a braced list.
  template <class A>
  Status operator()(std::string_view kind,
                    Result<int64_t> (*s)(const Context&, store::DBTX&, const A&),
                    const std::type_identity_t<A>& args) {
    Result<int64_t> n = s(ctx_, tx_, args);
    if (!n) return Fail(Error::Prefix(kind, n.error()));
    // The index creates the kind at zero, so a statement that changed nothing is still listed.
    // Calls of one kind add up: 1, 0 and 1 give 2.
    changed_[std::string(kind)] += *n;
    return Ok();
  }

 private:
  const Context& ctx_;
  store::Tx& tx_;
  std::map<std::string, int64_t>& changed_;
};

// Wraps the text without parsing it, so the caller must pass valid JSON.
json::RawJson raw(std::string s) { return json::RawJson{std::move(s)}; }

std::string listJSON(const std::vector<std::string>& l) { return json::Marshal(l); }

// A port in its default printed form.
std::string portText(const render::dadaze::PortValue& p) {
  using render::dadaze::NumberText;
  using render::dadaze::OtherValue;
  // Serves error messages only; an alternative without a branch of its own prints as <other>.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, int64_t>)
          return std::to_string(v);
        else if constexpr (std::is_same_v<T, double>)
          return fmt::format("{}", v);
        else if constexpr (std::is_same_v<T, NumberText>)
          return v.s;
        else if constexpr (std::is_same_v<T, std::string>)
          return v;
        else
          return "<other>";
      },
      p.v);
}

struct CatalogEgress {
  std::vector<std::string> cidrs;
  std::string notes;
};
BOOST_DESCRIBE_STRUCT(CatalogEgress, (), (cidrs, notes))

struct CatalogPorts {
  // Optional, to tell an entry without ports, written as null, from one with an empty list,
  // written as [].
  std::optional<std::vector<json::RawJson>> ports;
};
BOOST_DESCRIBE_STRUCT(CatalogPorts, (), (ports))

Status writePolicy(const Context& ctx, store::Tx& tx, const Export& e, Counted& run) {
  const OrgID& org = tx.Org();
  // The ids of all the export's sites, those already stored included. NAT rows and egress anchors
  // are checked against it, so the sites have to be read first.
  std::set<std::string> known;
  for (const RowLine& s : e.Sites) {
    SiteRead read = KORVEL_TRY(siteRanges(s.row));
    known.insert(read.ID);
    // A stored site skips the range check, the insert and the reservation, so importing again
    // leaves its ranges as they are.
    if (KORVEL_TRY(db::ImportV0HasSite(ctx, tx, {.org_id = org, .id = read.ID}))) continue;
    if (auto checked = core::CheckSiteRanges(ctx, tx, read.LANs, read.Slice); !checked)
      return Fail(Error::Prefix(fmt::format("site {}", read.ID), checked.error()));
    KORVEL_TRY(
        run("sites", db::ImportV0InsertSite,
            {.org_id = tx.OrgID, .id = read.ID, .lan_cidrs = read.LANs, .nat_slice = read.Slice}));
    if (read.Slice)
      KORVEL_TRY(run("prefixes", db::ImportV0ReservePrefix,
                     {.org_id = tx.OrgID, .prefix = *read.Slice, .purpose = "site:" + read.ID}));
  }

  const std::string slugBar = e.Org.slug + "|";
  for (const RowLine& n : e.NAT) {
    const std::string key = str(n.row, "RowKey");
    // Only the exact slug and bar are taken off: a key of another slug
    // names no site of this org.
    std::string pk = str(n.row, "PartitionKey");
    // With slug "acme", "acme|hq" gives "hq", while "acme2|hq" gives the empty name, which the
    // next test refuses unless a site has it.
    std::string site = pk.starts_with(slugBar) ? pk.substr(slugBar.size()) : "";
    if (!known.contains(site))
      return Fail(fmt::format("NAT {} names unknown site {}", key, Quote(site)));
    auto nat = IPAddr::Parse(key);
    auto lan = IPAddr::Parse(str(n.row, "lan_ip"));
    if (!nat || !lan) return Fail(fmt::format("NAT {}: bad address", key));
    std::vector<int64_t> ports = ints(list(n.row, "ports"));
    // Stays unset for an empty list, so a row without ports and one with an empty list are stored
    // alike.
    std::optional<json::RawJson> pj;
    if (!ports.empty()) pj = raw(json::Marshal(ports));
    std::string zone = str(n.row, "zone");
    if (zone.empty()) zone = "resource";
    // The id comes from the address, not from a random draw, so the same row gets the same id on
    // each import.
    KORVEL_TRY(run("nat", db::ImportV0InsertNat,
                   {.org_id = tx.OrgID,
                    .id = "nat-" + nat->String(),
                    .site_id = site,
                    .nat_ip = *nat,
                    .lan_ip = *lan,
                    .ports = pj,
                    .zone = zone,
                    .profiles = list(n.row, "profiles"),
                    .name = str(n.row, "name")}));
  }

  for (const RowLine& g : e.Egress) {
    const std::string name = str(g.row, "RowKey");
    const std::string ref = str(g.row, "catalog_ref");
    db::ImportV0EgressParams row{.org_id = org, .name = name};
    // A catalog reference wins over the row's own cidrs, which are then not read. It must lead to
    // a readable entry with at least one cidr, or the import fails; a row with neither source goes
    // in with both fields unset.
    if (!ref.empty()) {
      CatalogEgress entry;
      auto it = e.Catalogs.egress.find(ref);
      if (it == e.Catalogs.egress.end() || !json::Unmarshal(it->second.text, &entry) ||
          entry.cidrs.empty())
        return Fail(fmt::format("egress {}: catalog entry {} is missing", name, Quote(ref)));
      // The entry is written before the egress row that refers to it by name.
      KORVEL_TRY(run("egress_catalog", db::ImportV0InsertCatalog,
                     {.org_id = tx.OrgID,
                      .name = ref,
                      .cidrs = parsePrefixes(entry.cidrs),
                      .notes = entry.notes}));
      row.catalog_ref = ref;
    } else if (auto c = parsePrefixes(list(g.row, "cidrs")); !c.empty()) {
      row.cidrs = std::move(c);
    }
    // The list is wrapped in an object under "ips"; an empty scope becomes {"ips":[]}.
    row.device_scope = raw("{\"ips\":" + listJSON(list(g.row, "device_scope")) + "}");
    row.anchor_sites = list(g.row, "anchor_sites");
    for (const std::string& s : row.anchor_sites)
      if (!known.contains(s))
        return Fail(fmt::format("egress {} names unknown anchor site {}", name, Quote(s)));
    row.status = str(g.row, "status");
    KORVEL_TRY(run("egress", db::ImportV0InsertEgress, row));
  }

  // A set, so a profile named by several devices and NAT rows is written once. Catalog profiles
  // that none of them names get no row here, though writeOrgRow still keeps them in the catalogs
  // text.
  std::set<std::string> gathered;
  for (const DeviceLine& d : e.Devices)
    for (std::string& p : list(d.row, "profiles")) gathered.insert(std::move(p));
  for (const RowLine& n : e.NAT)
    for (std::string& p : list(n.row, "profiles")) gathered.insert(std::move(p));
  for (const std::string& name : gathered) {
    auto it = e.Catalogs.profiles.find(name);
    // Unlike a missing egress entry, a profile name without a catalog entry is passed over and
    // doesn't fail the import.
    if (it == e.Catalogs.profiles.end()) continue;
    CatalogPorts entry;
    // Stands when the entry can't be read or has no ports member.
    std::string ports = "null";
    if (json::Unmarshal(it->second.text, &entry) && entry.ports) {
      std::string out = "[";
      for (const json::RawJson& p : *entry.ports) {
        render::dadaze::PortValue pv;
        auto v = json::Parse(p.text);
        // A null or unparsable element leaves pv at its first alternative; the refusal below then
        // prints the element's raw text, since pv holds nothing to show.
        if (v && !v->is_null()) (void)render::dadaze::JsonRead(*v, pv);
        if (!render::dadaze::ValidProfilePort(pv))
          return Fail(Error::Wrap(
              core::kErrRefused,
              fmt::format("v0 profile {}: port {} isn't a number or a lo-hi range, 1-65535", name,
                          portText(pv.v.index() == 0 ? render::dadaze::PortValue(p.text) : pv))));
        // Only the opening bracket is there before the first port, so a longer text means a comma
        // is due. The element's own text is appended, not a reprint: 443 and "8000-8100" become
        // [443,"8000-8100"], quotes kept.
        if (out.size() > 1) out += ',';
        out += p.text;
      }
      ports = out + "]";
    }
    KORVEL_TRY(run("profiles", db::ImportV0InsertProfile,
                   {.org_id = tx.OrgID, .name = name, .ports = raw(ports)}));
  }
  return Ok();
}

}  // namespace rows_cc

using namespace rows_cc;

// The first key that parses wins. An empty or malformed last_seen falls through to
// agent_last_seen, and with neither usable the result is empty, not an error.
std::optional<Time> lastSeen(const Row& row) {
  for (std::string_view key : {"last_seen", "agent_last_seen"}) {
    std::string t = str(row, key);
    if (t.empty()) continue;
    if (auto at = ParseRFC3339(t)) return *at;
  }
  return std::nullopt;
}

// Maps the predecessor's path names to the native ones. Both external forms become "external"; an
// unknown name is kept behind a prefix, so "foo" gives "v0:foo" and an empty one gives "v0:".
std::string issuancePath(std::string_view v0) {
  if (v0 == "renewal") return "renewal";
  if (v0 == "tech-jwt") return "tech-mint";
  if (v0 == "external-token" || v0 == "external-window") return "external";
  if (v0 == "new-device-window") return "enrol-code";
  return "v0:" + std::string(v0);
}

namespace rows_cc {

// The org's CA, once.
Status writeCA(const Context& ctx, store::Tx& tx, const signer::ImportCAResp& ca, Counted& run) {
  const OrgID& org = tx.Org();
  // Looked up by hash, so a repeated import returns here, before a new id is drawn and a second
  // row made.
  if (KORVEL_TRY(db::ImportV0HasCA(ctx, tx, {.org_id = org, .ca_sha = ca.ca_sha}))) return Ok();
  if (Status st = db::InsertCA(ctx, tx,
                               {.id = NewID("ca"),
                                .org_id = org,
                                .ca_sha = ca.ca_sha,
                                .networks = ca.networks,
                                .not_before = ca.not_before,
                                .not_after = ca.not_after,
                                .pem = ca.pem,
                                .state = "active",
                                .signer_key_ref = ca.key_ref});
      !st)
    return Fail(Error::Prefix("ca", st.error()));
  // InsertCA gives no row count, so the CA enters the changed map through this mark.
  return run("ca", db::ImportV0MarkCA, {.org_id = org, .ca_sha = ca.ca_sha});
}

// The export's org row: the ring on the first import, then the org's
// predecessor rows, sites and catalogs.
Status writeOrgRow(const Context& ctx, store::Tx& tx, const Export& e, Counted& run) {
  const std::string& org = tx.OrgText();
  // Must be read before the upsert at the end, which writes the very row it looks for. The ring is
  // set only on the first import, so a later import doesn't put the export's ring back over a
  // changed one.
  const bool first = !KORVEL_TRY(db::ImportV0HasOrgRow(ctx, tx, org));
  if (first)
    KORVEL_TRY(run("org.ring", db::ImportV0SetRing,
                   {.org_id = tx.OrgID, .ring = RingOf(e.Org.agent_ring)}));

  // Builds one object keyed by site, such as {"hq":{...},"lab":{...}}. The key goes through
  // AppendQuoted because it is data and may need escaping.
  std::string sites = "{";
  for (const RowLine& s : e.Sites) {
    if (sites.size() > 1) sites += ',';
    json::AppendQuoted(sites, str(s.row, "RowKey"));
    sites += ':' + rowJSON(s.row);
  }
  sites += '}';
  std::string catalogs = "{\"profiles\":" + json::Marshal(e.Catalogs.profiles) +
                         ",\"egress\":" + json::Marshal(e.Catalogs.egress) + "}";
  // Missing policy text is replaced by null, as an empty string isn't valid JSON.
  return run("org", db::ImportV0UpsertOrgRow,
             {.org_id = tx.OrgID,
              .slug = e.Org.slug,
              .export_sha = e.ManifestS,
              .exported_at = e.Manifest.exported_at,
              .backup_tag = e.Manifest.backup_tag,
              .org_row = raw(rowJSON(e.Org.row)),
              .policy = e.Org.policy.text.empty() ? raw("null") : e.Org.policy,
              .catalogs = raw(catalogs),
              .fleet = raw(rowJSON(e.Org.fleet)),
              .blocklist = raw(listJSON(e.Blocklist.fingerprints)),
              .site_rows = raw(sites)});
}

// A new device: its row, its addresses and its bridge mark; its id.
Result<std::string> insertDevice(const Context& ctx, store::Tx& tx, const db::Org& row,
                                 const PlannedDevice& d, const std::vector<std::string>& groups,
                                 Report& r, Counted& run) {
  const OrgID& org = tx.Org();
  const std::string addr = d.IP.String();
  // Drawn before the inserts because the IPv6 allocation, the device row, the bridge mark and the
  // lease all name it.
  std::string id = NewID("dev");
  auto v6 = core::AllocV6(ctx, tx, row.v6_prefix, "endpoint", id);
  if (!v6) return Fail(v6.error());
  if (Status st = db::InsertDevice(ctx, tx,
                                   {.id = id,
                                    .org_id = org,
                                    .kid = d.Key.Kid(),
                                    .kind = d.Kind,
                                    .name = d.Name,
                                    .hostname = d.Hostname,
                                    .status = Text(d.Status),
                                    .groups = groups,
                                    .zone = d.Zone,
                                    .posture = d.Posture,
                                    .profiles = d.Profiles,
                                    .v6_addr = *v6,
                                    .v4_addr = d.IP,
                                    .host_pub = d.HostPub,
                                    .agent = raw(json::Marshal(d.Agent))});
      !st)
    return Fail(Error::Prefix(fmt::format("device {}", addr), st.error()));
  // InsertDevice reports success but no count, so its row is added by hand, to the same map that
  // run fills. Without it a new device would not show under "devices" in the audit line.
  r.changed["devices"] += 1;
  KORVEL_TRY(run("devices.bridge", db::ImportV0BridgeDevice,
                 {.org_id = tx.OrgID, .id = id, .last_seen = lastSeen(d.Row)}));
  // The predecessor's IPv4 address is leased to the device under its new id. This insert isn't
  // counted either.
  if (Status st = db::InsertAddrLease(
          ctx, tx, {.org_id = org, .addr = d.IP, .device_id = id, .purpose = "endpoint"});
      !st)
    return Fail(Error::Prefix(fmt::format("lease {}", addr), st.error()));
  return id;
}

// One planned device: its key, then the device at its address updated or
// a new one made, and its predecessor row.
Status writeDevice(const Context& ctx, store::Tx& tx, const db::Org& row, const PlannedDevice& d,
                   Report& r, Counted& run) {
  const std::string addr = d.IP.String();
  // The IPv4 address is what ties a planned device to a stored one: a match is updated under its
  // existing id, otherwise a device is made.
  std::vector<std::string> had =
      KORVEL_TRY(db::ImportV0DeviceAt(ctx, tx, {.org_id = tx.Org(), .v4_addr = d.IP}));
  // Goes before the device row, which names the key by its kid. It runs for a device already
  // stored as well, hence the insert only if absent.
  if (auto k = db::InsertIdentityKeyIfAbsent(
          ctx, tx, {.kid = d.Key.Kid(), .alg = d.Key.Alg, .pub = d.Key.Raw});
      !k)
    return Fail(Error::Prefix(fmt::format("identity key {}", addr), k.error()));
  // The device keeps the system's own names it has; the planned groups
  // bring none of their own, so an export cannot share a device.
  std::vector<std::string> groups = core::TagsOf(d.Groups);
  std::string id;
  if (!had.empty()) {
    id = had[0];
    auto cur = KORVEL_TRY(db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = NamedDevice(id)}));
    // If TagsOf gives ["ops"] and the stored device has ["old", "korvel:x"], the result is ["ops",
    // "korvel:x"]: the export decides the plain tags, the prefixed ones are carried over. Without
    // this loop the update would drop them.
    for (const std::string& g : cur.groups)
      if (g.starts_with("korvel:")) groups.push_back(g);
    // Passes no key, address or agent data; those are given only when a device is made.
    KORVEL_TRY(run("devices.updated", db::ImportV0UpdateDevice,
                   {.org_id = tx.OrgID,
                    .id = id,
                    .status = Text(d.Status),
                    .groups = groups,
                    .zone = d.Zone,
                    .posture = d.Posture,
                    .profiles = d.Profiles,
                    .name = d.Name,
                    .hostname = d.Hostname}));
  } else {
    id = KORVEL_TRY(insertDevice(ctx, tx, row, d, groups, r, run));
  }
  // Runs for new and updated devices alike and ties the predecessor's row to the native id.
  return run("v0_devices", db::ImportV0UpsertDeviceEntity,
             {.org_id = tx.OrgID,
              .v4_addr = d.IP,
              .device_id = id,
              .disposition = "device",
              .row = raw(rowJSON(d.Row))});
}

// The held leases and the skipped device rows, each with its predecessor
// row.
Status writeLeases(const Plan& p, const std::optional<OrgID>& org, Counted& run) {
  // Each planned lease makes two rows: the hold on the address and the record of the predecessor
  // row with the reason it became a lease and not a device.
  for (const PlannedLease& l : p.Leases) {
    KORVEL_TRY(run("leases", db::ImportV0HoldLease,
                   {.org_id = org, .addr = l.IP, .purpose = l.Purpose, .held_until = l.Held}));
    KORVEL_TRY(run("v0_devices", db::ImportV0InsertEntity,
                   {.org_id = org,
                    .v4_addr = l.IP,
                    .disposition = "lease",
                    .reason = l.Reason,
                    .row = raw(rowJSON(l.Row))}));
  }
  for (const Skip& s : p.Skipped) {
    // Other kinds of skip have no device row to record.
    if (s.kind != SkipKind::kDevice) continue;
    // The record is filed by address, so a skipped row whose key doesn't parse as one is left out
    // without an error.
    auto ip = IPAddr::Parse(s.key);
    if (!ip) continue;
    KORVEL_TRY(run("v0_devices", db::ImportV0InsertEntity,
                   {.org_id = org,
                    .v4_addr = *ip,
                    .disposition = "skipped",
                    .reason = s.reason,
                    .row = raw("{}")}));
  }
  return Ok();
}

// The edge plan's rows and the names, each at its imported device.
Status writeEdgeAndNames(const Context& ctx, store::Tx& tx, const Plan& p, Counted& run) {
  const OrgID& org = tx.Org();
  // An edge without a site is stored with a null site, not an empty id that would name none.
  for (const PlannedEdge& ed : p.Edge)
    KORVEL_TRY(run("edge_plan", db::ImportV0InsertEdge,
                   {.org_id = tx.OrgID,
                    .name = ed.Name,
                    .kind = ed.Kind,
                    .v4_addr = ed.IP,
                    .site_id = ed.Site.empty() ? std::nullopt : std::optional(ed.Site),
                    .v0_row = raw(rowJSON(ed.Row))}));
  for (const PlannedName& n : p.Names) {
    // Names point at native ids, which are found by address. The devices must therefore be written
    // already, and a name whose address has none fails the import.
    std::vector<std::string> id =
        KORVEL_TRY(db::ImportV0DeviceAt(ctx, tx, {.org_id = org, .v4_addr = n.IP}));
    if (id.empty())
      return Fail(fmt::format("name {}: no imported device at {}", n.Label, n.IP.String()));
    KORVEL_TRY(run("names", db::ImportV0InsertName,
                   {.org_id = tx.OrgID, .label = n.Label, .target = "device:" + id[0]}));
  }
  return Ok();
}

// The blocklist's native fingerprints and raw refusals, and the revoked
// devices' certificates.
Status writeBlocklist(const Plan& p, const std::optional<OrgID>& org,
                      const signer::ImportCAResp& ca, Counted& run) {
  for (const BlockEntry& b : p.Blocklist) {
    // One entry may yield several fingerprints or none; each gets its own row, marked with the
    // entry's form, as in "v0:pubkey_fp".
    for (const std::string& fp : b.Native)
      KORVEL_TRY(
          run("blocklist", db::ImportV0InsertBlock,
              {.org_id = org, .fp = fp, .reason = "v0:" + b.Form, .cert_not_after = b.NotAfter}));
    // These three forms are also kept as they were entered, whether or not the loop above wrote
    // rows for them, so an entry without a native fingerprint isn't lost.
    if (b.Form == "pubkey_fp" || b.Form == "unresolved" || b.Form == "invalid")
      KORVEL_TRY(run("blocklist_raw", db::ImportV0InsertRawBlock,
                     {.org_id = org,
                      .entry = b.Entry,
                      .form = b.Form,
                      .reason = b.Form == "pubkey_fp" ? "host-key refusal by v0 pubkey_fp"
                                                      : "resolves to no native fingerprint"}));
  }
  // Revocation is carried over as a block on the device's certificate, with the CA's end as its
  // expiry. A revoked device without a known fingerprint adds no row here.
  for (const PlannedDevice& d : p.Devices)
    if (d.Status == DeviceStatus::kRevoked && !d.CertFP.empty())
      KORVEL_TRY(run(
          "blocklist", db::ImportV0InsertBlock,
          {.org_id = org, .fp = d.CertFP, .reason = "v0:revoked", .cert_not_after = ca.not_after}));
  return Ok();
}

// The ledger's lines, numbered in file order.
Status writeLedger(const Export& e, const std::optional<OrgID>& org, Counted& run) {
  // Counts each line, also one whose address can't be read, so a line's number is its place in the
  // file starting at 0.
  int32_t n = 0;
  for (const Row& l : e.Ledger) {
    std::optional<IPAddr> v4;
    // A missing or malformed address only leaves the column null; the full line is stored all the
    // same.
    if (auto ip = IPAddr::Parse(str(l, "dadaze_ip"))) v4 = *ip;
    KORVEL_TRY(run("ledger", db::ImportV0InsertLedger,
                   {.org_id = org,
                    .n = n++,
                    .line = raw(rowJSON(l)),
                    .v4_addr = v4,
                    .pubkey_fp = str(l, "pubkey_fp"),
                    .dadaze_cert_fp = str(l, "dadaze_cert_fp"),
                    .issuance_path = issuancePath(str(l, "issuance_path"))}));
  }
  return Ok();
}

// An import that changed rows bumps the org and leaves one audit line with
// the counts.
Status auditImport(const Context& ctx, store::Tx& tx, const Export& e, const Plan& p,
                   const Report& r, std::string_view actor) {
  int64_t sum = 0;
  for (const auto& [k, v] : r.changed) sum += v;
  // An import that changed nothing ends here, with no bump and no audit line. Kinds listed at zero
  // don't alter the sum.
  if (sum == 0) return Ok();
  KORVEL_TRY(core::Bump(ctx, tx));
  boost::json::object detail{{"slug", e.Org.slug}, {"export_sha", e.ManifestS}};
  boost::json::object changed, counts;
  // "changed" holds the rows this import touched, zero kinds included, while "counts" comes from
  // the plan, so the two can differ when an import is repeated.
  for (const auto& [k, v] : r.changed) changed[k] = v;
  for (const auto& [k, v] : p.Counts) counts[k] = v;
  detail["changed"] = std::move(changed);
  detail["counts"] = std::move(counts);
  core::Audit(ctx, tx, actor, "import.v0", tx.OrgText(), boost::json::value(std::move(detail)));
  return Ok();
}

}  // namespace rows_cc

// The order matters: devices come before the names that look them up, and the audit comes last
// because it needs the final counts. The first error returns at once and leaves the later steps
// undone; ending the transaction is up to the caller.
Status Importer::writeRows(const Context& ctx, store::Tx& tx, const Export& e, const Plan& p,
                           Report& r, std::string_view actor, const signer::ImportCAResp& ca) {
  Counted run(ctx, tx, r.changed);
  KORVEL_TRY(writeCA(ctx, tx, ca, run));
  KORVEL_TRY(writeOrgRow(ctx, tx, e, run));
  // Read once and shared by all devices; insertDevice takes the IPv6 prefix from it.
  const db::Org row = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
  for (const PlannedDevice& d : p.Devices) KORVEL_TRY(writeDevice(ctx, tx, row, d, r, run));
  KORVEL_TRY(writeLeases(p, tx.OrgID, run));
  KORVEL_TRY(writePolicy(ctx, tx, e, run));
  KORVEL_TRY(writeEdgeAndNames(ctx, tx, p, run));
  KORVEL_TRY(writeBlocklist(p, tx.OrgID, ca, run));
  KORVEL_TRY(writeLedger(e, tx.OrgID, run));
  KORVEL_TRY(core::ListTagsInUse(ctx, tx));
  return auditImport(ctx, tx, e, p, r, actor);
}

}  // namespace korvel::importv0
