/*
 * Holds egress prefixes to the rules and to the org's database state before they are written, and
 * resolves a requested scope to device ids and addresses. AddEgressCatalog checks the entry's own
 * shape first, then takes the egress lock and runs checkEgressCIDRs inside policyTx. That check
 * draws on the merged catalog, the infrastructure addresses and the org's named ranges, and stops
 * at its first problem. Apart from the policy that rules() loads, nothing is kept between calls.
 */
#include "core/netpolicy/egress_catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <utility>

#include "base/egress_status.h"
#include "base/ids.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/netpolicy/groups.h"
#include "core/netpolicy/policy.h"
#include "core/ports/edge_plane.h"
#include "core/service/errors.h"
#include "render/profile/v0compat.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/egress.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;
namespace pe = policy::egress;

namespace egress_catalog {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The rules over the compatibility profile, loaded once: it is built into
// the program, so a failure is a defect of the build and stops every check.
Result<const pe::Policy*> rules() {
  // The initializer runs once even when threads race to it. A failed load is kept as well, so
  // later calls return the same error without loading again. Because the policy is static, the
  // returned pointer stays valid for the life of the process.
  static const Result<pe::Policy> p = []() -> Result<pe::Policy> {
    auto profile = render::profile::V0Compat();
    if (!profile) return Fail(profile.error());
    return pe::Policy{.Profile = std::move(*profile)};
  }();
  if (!p) return Fail(p.error());
  return &*p;
}

struct namedRange {
  std::string name;
  IPPrefix prefix;
};

// Pairs each of the org's own networks with the words a refusal puts after "overlaps". The overlay
// IPv4 prefix and a site's NAT slice are optional and add an entry only when set; a site adds one
// entry for each of its LANs.
Result<std::vector<namedRange>> namedRanges(const Context& ctx, store::Tx& tx, const db::Org& org) {
  std::vector<namedRange> out{{"the org's overlay /48", org.v6_prefix}};
  if (org.v4_prefix) out.push_back({"the org's overlay IPv4 prefix", *org.v4_prefix});
  for (const db::ListPrefixesRow& p : KORVEL_TRY(db::ListPrefixes(ctx, tx, tx.OrgText())))
    out.push_back({fmt::format("{} {}", p.purpose, p.prefix.String()), p.prefix});
  for (const db::Site& s : KORVEL_TRY(db::ListSites(ctx, tx, tx.OrgText()))) {
    for (const IPPrefix& lan : s.lan_cidrs)
      out.push_back({fmt::format("site {}'s LAN", s.slug), lan});
    if (s.nat_slice) out.push_back({fmt::format("site {}'s NAT slice", s.slug), *s.nat_slice});
  }
  return out;
}

// Trims spaces before parsing and gives none for text that isn't a prefix, leaving the caller to
// decide what bad text means.
std::optional<IPPrefix> parsed(std::string_view text) {
  auto p = IPPrefix::Parse(pe::detail::TrimSpace(text));
  if (!p) return std::nullopt;
  return *p;
}

// The detail policyTx records for a catalog add. It holds the vendor and prefixes as the caller
// gave them, so spaces around a vendor reach the audit line.
struct catalogAddDetail {
  std::string vendor;
  std::vector<std::string> cidrs;
};
BOOST_DESCRIBE_STRUCT(catalogAddDetail, (), (vendor, cidrs))

}  // namespace egress_catalog

namespace ec = egress_catalog;

Result<pe::Catalog> egressCatalog(const Context& ctx, store::Tx& tx) {
  auto rows = KORVEL_TRY(db::ListEgressCatalog(ctx, tx, std::optional<std::string>(tx.OrgID)));
  pe::Catalog out;
  // The notes column is read back as the vendor, matching what AddEgressCatalog stores there.
  // Assigning by name replaces any entry already in the map.
  auto put = [&](const db::ListEgressCatalogRow& r) {
    pe::CatalogEntry e{.kind = "vendor", .vendor = r.notes};
    for (const IPPrefix& p : r.cidrs) e.cidrs.push_back(p.String());
    out[r.name] = std::move(e);
  };
  // Shipped rows, which have no org_id, go in first so that the org's own rows overwrite them by
  // name, whatever order the query returns. A single pass would let row order pick the winner.
  for (const db::ListEgressCatalogRow& r : rows)
    if (!r.org_id) put(r);
  for (const db::ListEgressCatalogRow& r : rows)
    if (r.org_id) put(r);
  return out;
}

Result<bool> isV0Imported(const Context& ctx, store::Tx& tx) {
  return db::EgressV0Imported(ctx, tx, tx.OrgID);
}

Result<std::vector<std::string>> egressInfraAddrs(Core& c, const Context& ctx, store::Tx& tx) {
  std::vector<std::string> out;
  const OrgID& org = tx.Org();
  // A host may give several underlay texts, and all of them are kept. If either port call fails
  // the whole list fails, so the prefix check never runs against half of the addresses.
  for (const auto& [id, p] : KORVEL_TRY(c.Edge->PlacedInstances(ctx, tx, org)))
    for (std::string& u : p.Host.Underlay(p.Port)) out.push_back(std::move(u));
  for (const auto& [id, r] : KORVEL_TRY(c.Edge->SiteRelays(ctx, tx, org)))
    out.push_back(r.PublicAddr);
  return out;
}

// Refuses in a fixed order: a row whose catalog entry can't be resolved, the egress rules, then
// for each prefix overlaps within the list and with the org's networks, and the cap last. Only the
// first problem found is reported, so a list that is both overlapping and too long is refused for
// the overlap.
Status checkEgressCIDRs(Core& c, const Context& ctx, store::Tx& tx,
                        const std::vector<std::string>& cidrs,
                        const std::vector<db::EgressRow>& rows, const db::Org& org,
                        std::string_view name) {
  const pe::Catalog catalog = KORVEL_TRY(egressCatalog(ctx, tx));
  int64_t count = static_cast<int64_t>(cidrs.size());
  std::vector<pe::Existing> existing;
  for (const db::EgressRow& r : rows) {
    // A row being rewritten would otherwise collide with its own stored prefixes and count twice
    // towards the cap.
    if (r.name == name || r.status == EgressStatus::kRetired) continue;
    std::vector<std::string> theirs;
    // A row that names a catalog entry takes the entry's present prefixes, so a change to the
    // entry shows up here. If the entry can't be resolved, the row's prefixes are unknown and the
    // write is refused rather than checked without them.
    if (r.catalog_ref) {
      auto resolved = pe::ResolveRowCIDRs(catalog, r.name, *r.catalog_ref, {});
      if (!resolved)
        return Fail(
            Refusef("egress row {} can't be checked against: {}", r.name, resolved.error().text()));
      theirs = std::move(*resolved);
    } else if (r.cidrs) {
      for (const IPPrefix& p : *r.cidrs) theirs.push_back(p.String());
    }
    count += static_cast<int64_t>(theirs.size());
    for (std::string& t : theirs)
      existing.push_back({.Label = "egress row " + r.name, .CIDR = std::move(t)});
  }

  const std::vector<std::string> infra = KORVEL_TRY(egressInfraAddrs(c, ctx, tx));
  const pe::Policy* rules = KORVEL_TRY(ec::rules());
  std::vector<std::string> problems = rules->ValidateCIDRs(cidrs, infra, 0, existing);
  if (!problems.empty()) return Fail(Refusef("{}", problems.front()));

  const std::vector<ec::namedRange> named = KORVEL_TRY(ec::namedRanges(ctx, tx, org));
  // Holds views into cidrs, which outlives it.
  std::vector<std::pair<std::string_view, IPPrefix>> seen;
  for (const std::string& text : cidrs) {
    std::optional<IPPrefix> p = ec::parsed(text);
    if (!p) continue;  // the rules above refuse what doesn't parse
    for (const auto& [earlier_text, earlier] : seen)
      if (earlier != *p && earlier.Overlaps(*p))
        return Fail(Refusef(
            "{}: overlaps {} in this list (a gateway's cert carries no overlapping prefixes)", text,
            earlier_text));
    for (const ec::namedRange& r : named)
      if (r.prefix.Overlaps(*p))
        return Fail(Refusef("{}: overlaps {} {}", text, r.name, r.prefix.String()));
    seen.emplace_back(text, *p);
  }
  // The count is this list plus the prefixes of the rows kept above. With 30 in other live rows, 2
  // new ones make 32 and pass, while 3 make 33 and are refused.
  if (count > kEgressPrefixCap)
    return Fail(Refusef("the org's live egress rows would hold {} prefixes, over the cap of {}",
                        count, kEgressPrefixCap));
  return Ok();
}

// Groups and devices may be given together, but org-wide stands alone and returns before any
// lookup. The first bad tag or device refuses the whole scope, so a partial one is never returned.
Result<EgressScope> buildEgressScope(const Context& ctx, store::Tx& tx,
                                     const std::vector<std::string>& tags,
                                     const std::vector<std::string>& devices, bool org_wide) {
  EgressScope scope;
  if (org_wide) {
    if (!tags.empty() || !devices.empty())
      return Fail(Refusef("--org_wide covers every device: give it alone"));
    scope.org_wide = true;
    return scope;
  }
  if (tags.empty() && devices.empty())
    return Fail(
        Refusef("no scope given: name --groups, --devices, or --org_wide for every device"));
  for (const std::string& t : tags) {
    // Only the name is tested. The tag isn't looked up, so a scope may name one that no device
    // carries.
    if (BuiltInGroup(t)) return Fail(Refusef("group {} is reserved", Quote(t)));
    if (std::find(scope.groups.begin(), scope.groups.end(), t) == scope.groups.end())
      scope.groups.push_back(t);
  }
  // The import query runs only when groups were asked for; a scope by device skips it.
  if (!scope.groups.empty() && KORVEL_TRY(isV0Imported(ctx, tx)))
    return Fail(
        Refusef("an egress scope by group isn't possible in a v0-imported org (v0 has no shape "
                "for it): scope by device"));
  for (const std::string& id : devices) {
    auto d = db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(id)});
    if (!d) {
      // A missing row becomes a not-found error that names the device as the caller typed it.
      // Other database errors pass through unchanged, so an outage doesn't read as a missing
      // device.
      if (Is(d.error(), store::kErrNoRows))
        return Fail(Error::Wrap(kErrNotFound, fmt::format("device {}", id)));
      return Fail(d.error());
    }
    if (d->kind != DeviceKind::kEndpoint && d->kind != DeviceKind::kMobile)
      return Fail(Refusef("device {} is a {}: only endpoints and phones take egress", id, d->kind));
    if (!d->v4_addr)
      return Fail(Refusef("device {} has no overlay IPv4 address, which egress needs", id));
    // A repeat is skipped before both pushes, which keeps ips[i] the address of devices[i].
    if (std::find(scope.devices.begin(), scope.devices.end(), id) != scope.devices.end()) continue;
    scope.devices.push_back(id);
    scope.ips.push_back(d->v4_addr->String());
  }
  return scope;
}

Status AddEgressCatalog(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                        std::string_view vendor, const std::vector<std::string>& cidrs,
                        std::string_view actor) {
  if (pe::detail::TrimSpace(vendor).empty())
    return Fail(Refusef("catalog entry '{}': vendor is required", name));
  const pe::Policy* rules = KORVEL_TRY(ec::rules());
  pe::CatalogEntry entry{.kind = "vendor", .vendor = std::string(vendor), .cidrs = cidrs};
  // This pass sees the name and the entry alone. Comparisons with the org's state wait for the
  // lock.
  std::vector<std::string> problems = rules->ValidateCatalogEntry(name, entry, {}, {});
  if (!problems.empty()) return Fail(Refusef("{}", problems.front()));

  ec::catalogAddDetail detail{.vendor = std::string(vendor), .cidrs = cidrs};
  return policyTx(
      c, ctx, org, actor, "egress.catalog-add", name, detail, [&](store::Tx& tx) -> Status {
        // The lock comes before the reads that the check rests on. Taken after them, two writes
        // could each pass against state the other was about to change.
        KORVEL_TRY(lockEgress(ctx, tx));
        const db::Org o = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
        KORVEL_TRY(checkEgressCIDRs(c, ctx, tx, cidrs, {}, o, ""));
        std::vector<IPPrefix> prefixes;
        // Text that doesn't parse was already refused by the check above, so skipping it here
        // drops nothing from the entry.
        for (const std::string& t : cidrs)
          if (auto p = ec::parsed(t)) prefixes.push_back(*p);
        int64_t n = KORVEL_TRY(db::InsertEgressCatalogIfAbsent(ctx, tx,
                                                               {.org_id = tx.OrgID,
                                                                .name = std::string(name),
                                                                .cidrs = std::move(prefixes),
                                                                .notes = std::string(vendor)}));
        // Zero inserted rows means the org already has the name. Failing inside the transaction
        // also keeps the audit line from being recorded.
        if (n == 0)
          return Fail(
              Error::Wrap(kErrConflict, fmt::format("the org's catalog already has {}", name)));
        return Ok();
      });
}

}  // namespace korvel::core
