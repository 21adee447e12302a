/*
 * Turns one org's rows into a bundle, writes a bundle's rows back as an org, and gives the
 * bundle's device record its own JSON form. ExportOrg reads the lists under one snapshot, so they
 * agree with each other. ImportOrg checks the bundle, claims its IPv4 range, and then writes in
 * two transactions: the handle and identity keys for the instance, then the org's own rows through
 * importOrgRows. The two don't commit together, so a failure in the second is followed by a
 * release of what the first took. The helpers work inside the caller's transaction and write in an
 * order that puts a row before the rows that name it.
 */
#include "core/bundle/export.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <string>
#include <type_traits>

#include "base/gotext.h"
#include "base/ids_json.h"
#include "base/json_impl.h"
#include "core/bundle/importing.h"
#include "core/core.h"
#include "core/org/create.h"
#include "core/org/netcheck.h"
#include "core/org/orgring.h"
#include "core/org/tags.h"
#include "core/render/selector.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "registry/rules.h"
#include "store/db/bundle.h"
#include "store/db/devices.h"
#include "store/db/groups.h"
#include "store/db/org_lifecycle.h"
#include "store/db/pki.h"
#include "store/db/reservations.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(bool);
KORVEL_JSON_LOCAL(korvel::DeviceKind);
KORVEL_JSON_LOCAL(korvel::DeviceStatus);
KORVEL_JSON_LOCAL(korvel::IPAddr);
KORVEL_JSON_LOCAL(korvel::OrgID);
KORVEL_JSON_LOCAL(korvel::json::RawJson);
KORVEL_JSON_LOCAL(korvel::store::db::Device);
// Timestamps are counted in whole microseconds, which is also PostgreSQL's resolution, so a time
// such as 10:00:00.123456 keeps its last digit.
KORVEL_JSON_LOCAL(std::chrono::time_point<std::chrono::system_clock,
                                          std::chrono::duration<long, std::ratio<1, 1000000>>>);
KORVEL_JSON_LOCAL(std::optional<korvel::IPAddr>);
KORVEL_JSON_LOCAL(std::optional<korvel::json::RawJson>);
KORVEL_JSON_LOCAL(
    std::optional<std::chrono::time_point<std::chrono::system_clock,
                                          std::chrono::duration<long, std::ratio<1, 1000000>>>>);
KORVEL_JSON_LOCAL(std::optional<std::string>);
KORVEL_JSON_LOCAL(std::optional<std::vector<unsigned char>>);
KORVEL_JSON_LOCAL(std::string);
KORVEL_JSON_LOCAL(std::vector<std::string>);
KORVEL_JSON_LOCAL(std::vector<unsigned char>);

namespace korvel::core {

namespace db = store::db;

// --- the device row's interval ------------------------------------------------

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The interval object of the bundle format; Valid false stands for NULL.
struct IntervalObject {
  // The three parts stay separate, as PostgreSQL keeps them, because a month has no fixed number
  // of days and a day isn't always 24 hours. '30 days 2 hours' is Microseconds 7200000000, Days
  // 30, Months 0, Valid true.
  int64_t Microseconds = 0;
  int32_t Days = 0;
  int32_t Months = 0;
  bool Valid = false;
};
BOOST_DESCRIBE_STRUCT(IntervalObject, (), (Microseconds, Days, Months, Valid))

}  // namespace

// Walks the described public members of db::Device at compile time and uses each member's name as
// its key, so a member added to the row's description enters the bundle with no change here.
// Renaming one changes the format. Inherited members aren't visited.
void JsonWrite(json::Writer& w, const BundleDevice& d) {
  using Members = boost::describe::describe_members<db::Device, boost::describe::mod_public>;
  w.BeginObject();
  boost::mp11::mp_for_each<Members>([&](auto m) {
    const auto& f = d.row.*m.pointer;
    w.Key(m.name);
    // Chosen by the member's type, so an interval column is written as an object even when it is
    // NULL: zeros with Valid false. JsonRead finds its interval by the name dormant_after, so a
    // second such column would need a step there too.
    if constexpr (std::is_same_v<std::decay_t<decltype(f)>, std::optional<store::Interval>>) {
      IntervalObject iv;
      if (f)
        iv = {.Microseconds = f->microseconds, .Days = f->days, .Months = f->months, .Valid = true};
      json::Write(w, iv);
    } else {
      json::Write(w, f);
    }
  });
  w.EndObject();
}

// The reverse of JsonWrite: takes dormant_after out, lets the row's own codec read the rest, then
// puts the interval back. A value that isn't an object goes to that codec as it stands.
Status JsonRead(const boost::json::value& v, BundleDevice& d) {
  if (!v.is_object()) return json::FromValue(v, &d.row);
  // A copy, because v is const and the key has to be removed before the row's codec sees the
  // object.
  boost::json::object rest = v.get_object();
  std::optional<IntervalObject> iv;
  if (auto it = rest.find("dormant_after"); it != rest.end()) {
    KORVEL_TRY(json::FromValue(it->value(), &iv));
    rest.erase(it);
  }
  KORVEL_TRY(json::FromValue(boost::json::value(std::move(rest)), &d.row));
  // Cleared after the read, so a record that is read into twice doesn't keep its earlier interval.
  // With the key absent or Valid false it stays NULL, whatever numbers the object holds.
  d.row.dormant_after.reset();
  if (iv && iv->Valid)
    d.row.dormant_after =
        store::Interval{.microseconds = iv->Microseconds, .days = iv->Days, .months = iv->Months};
  return Ok();
}

// --- export -------------------------------------------------------------------

Result<OrgBundle> ExportOrg(Core& c, const Context& ctx, const OrgID& org_id) {
  const std::string& org = org_id.Text();
  OrgBundle b;
  // The format's version; ImportOrg refuses a bundle with another number, so the two have to
  // change together.
  b.v = 1;
  // One snapshot for all the reads: with separate ones a device could appear without its lease, or
  // a mapping without its site, if something wrote in between.
  KORVEL_TRY(c.DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
    b.org = KORVEL_TRY(db::GetOrg(ctx, tx, org_id));
    b.settings = KORVEL_TRY(db::ListOrgSettings(ctx, tx, org));
    // The table keeps no order; by key, two exports of one state agree.
    std::sort(b.settings.begin(), b.settings.end(),
              [](const auto& x, const auto& y) { return x.key < y.key; });
    b.prefixes = KORVEL_TRY(db::ListPrefixes(ctx, tx, org));
    b.rules = KORVEL_TRY(db::ListFirewallRules(ctx, tx, org));
    b.sites = KORVEL_TRY(db::ListSites(ctx, tx, org));
    b.nat = KORVEL_TRY(db::ListNatMappings(ctx, tx, org));
    b.cas = KORVEL_TRY(db::ListCAs(ctx, tx, org));
    // Each row is wrapped in BundleDevice, the type that the JSON functions above are written for.
    for (db::Device& d : KORVEL_TRY(db::ListDevices(ctx, tx, org_id)))
      b.devices.push_back({std::move(d)});
    b.leases = KORVEL_TRY(db::ListLeases(ctx, tx, org));
    b.trust_docs = KORVEL_TRY(db::ListTrustDocs(ctx, tx, org));
    b.nat_allocations = KORVEL_TRY(db::ListNatAllocations(ctx, tx, org));
    b.zones = KORVEL_TRY(db::ListNetZones(ctx, tx, org));
    b.groups = KORVEL_TRY(db::ListGroupRows(ctx, tx, org_id));
    b.reservations = KORVEL_TRY(db::ListReservations(ctx, tx, org_id));
    // The shared catalogue's rows (no org id) are every instance's own.
    for (db::ListProfilesRow& p :
         KORVEL_TRY(db::ListProfiles(ctx, tx, std::optional<std::string>(org))))
      if (p.org_id) b.profiles.push_back(std::move(p));
    // Follows the device list, so it must run after b.devices is filled. There is one entry per
    // device, in the same order, and one failed lookup fails the export. A repeated key does no
    // harm on import, which inserts a key only if it is absent.
    for (const BundleDevice& d : b.devices)
      b.identity_keys.push_back(KORVEL_TRY(db::GetIdentityKey(ctx, tx, NamedKey(d.row.kid))));
    return Ok();
  }));
  return b;
}

// --- import -------------------------------------------------------------------

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Tags the system gives by itself; a bundle's rows of them are dropped.
bool SystemTag(std::string_view name) {
  static constexpr std::string_view kReserved[] = {
      "tech", "lighthouse", "fedlighthouse", "relay", "gateway", "splash", "korvel-probe"};
  // The match is exact apart from the prefix: "relay" and "korvel:x" are system tags, "relays" and
  // "Relay" are not.
  return name.starts_with("korvel:") ||
         std::find(std::begin(kReserved), std::end(kReserved), name) != std::end(kReserved);
}

// ^[a-z][a-z0-9-]{0,31}$
bool TagForm(std::string_view name) {
  // The empty check comes first because name[0] is read right after it. The length limit is the
  // first letter plus 31 more. "web-1" passes; "Servers" and "1st" don't.
  if (name.empty() || name.size() > 32 || name[0] < 'a' || name[0] > 'z') return false;
  // Plain byte ranges, so the locale plays no part and a byte of a multi-byte UTF-8 character
  // fails.
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

// An empty text counts as no selector, the same as NULL, so ImportRules doesn't try to decode it.
bool HasSelector(const db::FirewallRule& r) {
  return r.to_selector && !r.to_selector->text.empty();
}

// The counts in the org.import audit entry. They are the sizes of the bundle's lists, which equal
// the rows written because these three lists are inserted without skipping any.
struct ImportDetail {
  int64_t cas = 0;
  int64_t devices = 0;
  int64_t trust_docs = 0;
};
BOOST_DESCRIBE_STRUCT(ImportDetail, (), (cas, devices, trust_docs))

Status ImportRules(Core& c, const Context& ctx, store::Tx& tx, const OrgBundle& b) {
  for (const db::FirewallRule& r : b.rules) {
    // Decoded only to check it; the row gets the bundle's own text. A selector that can't be
    // decoded stops the import here, and the refusal names the rule.
    if (HasSelector(r))
      if (auto sel = DecodeSelector(r.to_selector->text); !sel)
        return Fail(Refusef("import: firewall rule {} to_selector: {}", r.id, sel.error().text()));
    // The org comes from the transaction, not from the row, so a rule that carries another org's
    // id still lands in the org being imported. The other inserts that pass tx.Org() work the same
    // way.
    KORVEL_TRY(db::InsertFirewallRule(ctx, tx,
                                      {.org_id = tx.Org(),
                                       .id = r.id,
                                       .direction = r.direction,
                                       .ports = r.ports,
                                       .proto = r.proto,
                                       .from_ca = r.from_ca,
                                       .from_groups = r.from_groups,
                                       .to_zone = r.to_zone,
                                       .to_selector = r.to_selector,
                                       .source = r.source,
                                       .created_by = r.created_by}));
  }
  return Ok();
}

// Sites go in before the mappings, which name them by site_id.
Status ImportSitesAndNat(const Context& ctx, store::Tx& tx, const OrgBundle& b) {
  for (const db::Site& s : b.sites) {
    KORVEL_TRY(db::InsertSite(ctx, tx,
                              {.org_id = tx.Org(),
                               .id = s.id,
                               .slug = s.slug,
                               .lan_cidrs = s.lan_cidrs,
                               .nat_slice = s.nat_slice,
                               .lan_iface = s.lan_iface}));
    // The insert above takes no NAT64 columns, so a second statement sets them. The index decides:
    // a site with a prefix but no index gets neither.
    if (s.nat64_index)
      KORVEL_TRY(db::SetSiteNat64(ctx, tx,
                                  {.org_id = tx.Org(),
                                   .id = s.id,
                                   .nat64_index = s.nat64_index,
                                   .nat64_prefix = s.nat64_prefix}));
  }
  for (const db::NatMapping& m : b.nat) {
    // A missing icon is passed as an empty string, and an empty result is stored as NULL below, so
    // "no icon" has one form in the table. A refused icon fails the import under the mapping's id.
    Result<std::string> icon = natIcon(m.icon.value_or(""));
    if (!icon) return Fail(Error::Prefix("nat " + m.id, icon.error()));
    std::optional<json::RawJson> https;
    // The bytes become JSON text as they are; nothing here parses them.
    if (m.https) https = json::RawJson{std::string(m.https->begin(), m.https->end())};
    // A mapping with an empty family is taken as "v4".
    KORVEL_TRY(db::InsertNatMapping(ctx, tx,
                                    {.org_id = tx.Org(),
                                     .id = m.id,
                                     .site_id = m.site_id,
                                     .nat_ip = m.nat_ip,
                                     .lan_ip = m.lan_ip,
                                     .ports = m.ports,
                                     .zone = m.zone,
                                     .profiles = m.profiles,
                                     .name = m.name,
                                     .family = m.family.empty() ? "v4" : m.family,
                                     .https = std::move(https),
                                     .icon = icon->empty() ? std::nullopt : std::optional(*icon)}));
  }
  return Ok();
}

// Takes two statements per device: the insert, then an update for last_seen, site_id, tls_serving
// and ring. A column given to neither, such as dormant_after, isn't brought over even though the
// bundle holds it. The sites must already be in, since the update names one.
Status ImportDevices(const Context& ctx, store::Tx& tx, const OrgBundle& b) {
  for (const BundleDevice& bd : b.devices) {
    const db::Device& d = bd.row;
    KORVEL_TRY(db::InsertDevice(ctx, tx,
                                {.id = d.id,
                                 .org_id = tx.Org(),
                                 .kid = d.kid,
                                 .kind = Text(d.kind),
                                 .name = d.name,
                                 .hostname = d.hostname,
                                 .status = Text(d.status),
                                 .groups = TagsOf(d.groups),
                                 .zone = d.zone,
                                 .posture = d.posture,
                                 .profiles = d.profiles,
                                 .v6_addr = d.v6_addr,
                                 .v4_addr = d.v4_addr,
                                 .host_pub = d.host_pub,
                                 .caps = d.caps,
                                 .agent = d.agent,
                                 .join_code = d.join_code}));
    // "default" was never a ring: such a device follows the org's ring.
    std::optional<std::string> ring = d.ring;
    // An empty ring is treated like "default". Another name, such as "canary", goes through
    // unchanged.
    if (ring && (ring->empty() || *ring == "default")) ring.reset();
    KORVEL_TRY(db::SetImportedDevice(ctx, tx,
                                     {.org_id = tx.Org(),
                                      .id = d.id,
                                      .last_seen = d.last_seen,
                                      .site_id = d.site_id,
                                      .tls_serving = d.tls_serving,
                                      .ring = std::move(ring)}));
  }
  return Ok();
}

// Checks the ports before each write: they must parse as a JSON array and pass validProfilePorts,
// so '[443, "8000-8080"]' has the right outer shape and a bare 443 doesn't. The stored value is
// the bundle's own text, not the parsed one.
Status ImportProfiles(const Context& ctx, store::Tx& tx, const OrgBundle& b) {
  for (const db::ListProfilesRow& p : b.profiles) {
    Result<boost::json::value> ports = json::Parse(p.ports.text);
    if (!ports || !ports->is_array())
      return Fail(Refusef("profile {}: ports aren't a list", p.name));
    if (Status ok = validProfilePorts(ports->get_array()); !ok)
      return Fail(Error::Prefix("profile " + p.name, ok.error()));
    KORVEL_TRY(db::UpsertProfile(ctx, tx, {.org_id = b.org.id, .name = p.name, .ports = p.ports}));
  }
  return Ok();
}

}  // namespace

// Writes the bundle's tag list into the transaction's org, leaving out system tags and holding the
// rest to the cap.
Status importGroups(const Context& ctx, store::Tx& tx, const std::vector<db::Group>& groups) {
  int64_t n = 0;
  for (const db::Group& g : groups) {
    // Skipped before the count, so system tags don't use up places under the cap.
    if (SystemTag(g.name)) continue;
    // Counts before comparing, so exactly kTagCap tags are allowed and the next one is refused.
    if (++n > kTagCap)
      return Fail(Refusef("the bundle lists more than {} tags, the most an org may", kTagCap));
    // A name outside the tag form is kept but marked legacy, whatever the bundle says: "Servers"
    // becomes legacy. A tag already marked stays so, even if its name fits the form.
    KORVEL_TRY(db::InsertGroupRow(ctx, tx,
                                  {.org_id = tx.Org(),
                                   .name = g.name,
                                   .description = g.description,
                                   .techs_may_apply = g.techs_may_apply,
                                   .legacy = g.legacy || !TagForm(g.name),
                                   .seeded_from = g.seeded_from,
                                   .created_by = g.created_by}));
  }
  return Ok();
}

// Writes the org's rows in one transaction. The handle and identity keys must be committed before
// it runs; ImportOrg sees to that and cleans up if this fails.
Status importOrgRows(Core& c, const Context& ctx, const OrgBundle& b, std::string_view actor) {
  const std::string& org = b.org.id;
  Context founding = store::Founding(ctx, org);
  return c.DB->InOrg(founding, org, [&](store::Tx& tx) -> Status {
    // The calls inside use the founding context, not the caller's ctx; a step added here should
    // take x as well.
    const Context& x = founding;
    // 1-2: the org row and its generation.
    std::optional<IPPrefix> v4;
    if (b.org.v4_prefix) v4 = b.org.v4_prefix->Masked();
    // Comes first because the rows below belong to this org. The anchor and the ring aren't part
    // of the insert and follow as updates.
    KORVEL_TRY(db::InsertOrg(x, tx,
                             {.id = org,
                              .handle = b.org.handle,
                              .display_name = b.org.display_name,
                              .v6_prefix = b.org.v6_prefix,
                              .v4_prefix = v4,
                              .render_profile = b.org.render_profile}));
    if (b.org.anchor_kid)
      KORVEL_TRY(db::SetOrgAnchor(x, tx, {.id = org, .anchor_kid = b.org.anchor_kid}));
    // Only the ring names; "default" is main, anything else is left behind.
    if (Result<std::string> ring = WriteRing(b.org.ring); ring)
      KORVEL_TRY(db::SetOrgRing(x, tx, {.id = org, .ring = *ring}));
    KORVEL_TRY(db::InitGeneration(x, tx, org));
    // 3-4: settings and prefixes.
    for (const db::ListOrgSettingsRow& s : b.settings)
      KORVEL_TRY(db::SetOrgSetting(x, tx, {.org_id = tx.Org(), .key = s.key, .value = s.value}));
    for (const db::ListPrefixesRow& p : b.prefixes)
      KORVEL_TRY(
          db::InsertPrefix(x, tx, {.org_id = tx.Org(), .prefix = p.prefix, .purpose = p.purpose}));
    // 5-8: rules, NAT allocations, sites and NAT mappings.
    KORVEL_TRY(ImportRules(c, x, tx, b));
    for (const db::NatAllocation& a : b.nat_allocations)
      KORVEL_TRY(db::InsertNatAllocation(
          x, tx, {.org_id = tx.Org(), .prefix = a.prefix, .statement_hash = a.statement_hash}));
    KORVEL_TRY(ImportSitesAndNat(x, tx, b));
    // 9-13: CAs, devices, leases, reservations and trust documents.
    for (const db::Ca& ca : b.cas)
      KORVEL_TRY(db::InsertCA(x, tx,
                              {.id = ca.id,
                               .org_id = tx.Org(),
                               .ca_sha = ca.ca_sha,
                               .networks = ca.networks,
                               .unsafe_networks = ca.unsafe_networks,
                               .not_before = ca.not_before,
                               .not_after = ca.not_after,
                               .pem = ca.pem,
                               .state = Text(ca.state),
                               .signer_key_ref = ca.signer_key_ref}));
    // After the sites, which a device may name, and before the leases and reservations, which name
    // devices in device_id and claimed_by.
    KORVEL_TRY(ImportDevices(x, tx, b));
    // device_id may be empty: an address can be held with no device behind it.
    for (const db::AddrLease& l : b.leases)
      KORVEL_TRY(db::InsertAddrLease(
          x, tx,
          {.org_id = tx.Org(), .addr = l.addr, .device_id = l.device_id, .purpose = l.purpose}));
    for (const db::Reservation& r : b.reservations)
      KORVEL_TRY(db::ImportReservation(x, tx,
                                       {.org_id = tx.Org(),
                                        .hostname = r.hostname,
                                        .v4_addr = r.v4_addr,
                                        .zone = r.zone,
                                        .groups = r.groups,
                                        .profiles = r.profiles,
                                        .claimed_by = r.claimed_by,
                                        .claimed_at = r.claimed_at,
                                        .created_by = r.created_by}));
    // Epoch, envelope and controller_id are kept as the bundle has them, so a document goes on
    // naming the controller recorded with it, not the one doing the import.
    for (const db::ListTrustDocsRow& t : b.trust_docs)
      KORVEL_TRY(db::InsertTrustDoc(x, tx,
                                    {.org_id = tx.Org(),
                                     .epoch = t.epoch,
                                     .envelope = t.envelope,
                                     .controller_id = t.controller_id,
                                     .state = Text(t.state)}));
    // 14-15: port profiles and zones.
    KORVEL_TRY(ImportProfiles(x, tx, b));
    for (const db::NetZone& z : b.zones)
      KORVEL_TRY(db::InsertNetZone(x, tx,
                                   {.org_id = tx.Org(),
                                    .name = z.name,
                                    .takes_profiles = z.takes_profiles,
                                    .ping = z.ping,
                                    .techs_only = z.techs_only,
                                    .shareable = z.shareable,
                                    .colour = z.colour}));
    // No zones: the database gives the org its own, by v0_orgs.
    if (b.zones.empty())
      KORVEL_TRY(db::SeedOrgZones(x, tx, {.org_id = tx.Org(), .v0_names = std::nullopt}));
    // 16: the tag list, listed or seeded from the tags in use.
    if (b.groups) {
      // A list that is present but empty still counts as a list: no tags are added and none are
      // gathered from use. The sync runs second, when the tag rows are in place.
      KORVEL_TRY(importGroups(x, tx, *b.groups));
      KORVEL_TRY(syncTechMintable(x, tx));
    } else {
      // Has to stay below the steps that write devices, rules, mappings and reservations, since
      // tags in use can be found only once the rows that use them exist.
      KORVEL_TRY(ListTagsInUse(x, tx));
    }
    // 17.
    Audit(x, tx, actor, "org.import", org,
          ImportDetail{.cas = static_cast<int64_t>(b.cas.size()),
                       .devices = static_cast<int64_t>(b.devices.size()),
                       .trust_docs = static_cast<int64_t>(b.trust_docs.size())});
    return Ok();
  });
}

// Imports a bundle as a new org on this instance. Cheap refusals come first, then the range claim,
// then the two transactions. Up to the directory transaction a failure has written no row; after
// it, the handle is taken and a failure has to give it back.
Status ImportOrg(Core& c, const Context& ctx, const OrgBundle& b, std::string_view actor) {
  // 1-3 write nothing.
  if (b.v != 1) return Fail(Error::New(fmt::format("import: bundle version {}", b.v)));
  const std::string& org = b.org.id;
  const std::string& handle = b.org.handle;
  if (registry::ReservedHandle(handle))
    return Fail(Refusef("import: the handle {} is reserved", Quote(handle)));
  for (const db::ListOrgSettingsRow& s : b.settings)
    if (s.key == "site_node_image") KORVEL_TRY(siteNodePinOnImport(c, ctx, s.value.text));
  // 4: a kept range is claimed; the lock is held until the import returns.
  std::optional<store::SessionLock> v4lock;
  // An org without an IPv4 range takes no lock. The claim is made on the masked prefix, so two
  // spellings of one range meet on the same claim.
  if (b.org.v4_prefix) v4lock.emplace(KORVEL_TRY(claimOrgV4(c, ctx, b.org.v4_prefix->Masked())));
  // Releases the lock on each way out, early error returns included. It holds references, so it
  // must be declared after v4lock: locals are destroyed in reverse order, and the lock object is
  // still alive when this runs.
  struct Unlock {
    std::optional<store::SessionLock>& l;
    const Context& ctx;
    ~Unlock() {
      // A destructor can't return a status, so the result of the release is dropped.
      if (l && l->held()) (void)l->Release(ctx);
    }
  } unlock{v4lock, ctx};
  // 5: the directory row and the devices' identity keys, together.
  Status dir = c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    // A failure of this insert is reported as kErrConflict, with the database's text kept.
    if (Status ins = db::InsertOrgHandle(ctx, tx, {.org_id = NamedOrg(org), .handle = handle});
        !ins)
      return Fail(Error::Wrap(kErrConflict, ins.error().text()));
    // A key this instance already has is left as it is, so importing again after a failure, or a
    // key listed twice, isn't an error. A NULL kind is passed as an empty string.
    for (const db::GetIdentityKeyRow& k : b.identity_keys)
      KORVEL_TRY(db::InsertIdentityKeyIfAbsent(
          ctx, tx, {.kid = k.kid, .alg = k.alg, .pub = k.pub, .kind = k.kind.value_or("")}));
    return Ok();
  });
  // Returned as it is: the handle wasn't taken, so there is nothing to give back.
  if (!dir) return dir;
  // 6-7: the rows; their failure gives the handle back.
  IPPrefix v6 = b.org.v6_prefix;
  // withFreePrefix gets a pointer to the local copy, because b is const. importOrgRows reads
  // b.org.v6_prefix itself, so the org is written with the bundle's prefix whatever happens to the
  // copy.
  Status rows = withFreePrefix(&v6, false, [&]() { return importOrgRows(c, ctx, b, actor); });
  // The original error goes into the release, and what comes back from it is what the caller sees.
  if (!rows) return Fail(releaseAfterFailedInsert(c, ctx, org, handle, rows.error()));
  return Ok();
}

}  // namespace korvel::core
