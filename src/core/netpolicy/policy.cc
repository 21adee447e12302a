/*
 * Carries out writes to an org's network policy in one transaction frame and decides which address
 * ranges a site may have. AddSite and SetSiteLANIface check what needs no database, then hand a
 * callback to policyTxJSON, which surrounds it with the guard, the generation bump and the audit
 * line. For a new site the callback goes through CheckSiteRanges, which locks, gathers the org's
 * ranges and leaves the decision to SiteRangeClash, a function without database access. Locks come
 * in a fixed order, site ranges before egress, and are held until the transaction ends, so what
 * was checked still holds when the row is written.
 */
#include "core/netpolicy/policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/egress_status.h"
#include "base/gotext.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "core/core.h"
#include "core/org/v0guard.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "policy/issuance/networks.h"
#include "render/nft/ifname.h"
#include "render/nft/v0ruleset.h"
#include "store/conn.h"
#include "store/db/core.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"
#include "store/db/policy_locks.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::AddSiteReq);

namespace korvel::core {

namespace db = store::db;
namespace issuance = policy::issuance;

namespace policy_detail {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Waits until the transaction holds the lock named by key. There is no unlock: commit or rollback
// releases it. Callers need only success or failure, so the query's result is dropped.
Status xactLock(const Context& ctx, store::Tx& tx, std::string key) {
  auto r = db::PolicyXactLock(ctx, tx, std::move(key));
  if (!r) return Fail(r.error());
  return Ok();
}

// The separator depends on whether out is still empty, so an empty first item would leave no
// trace. AddSite passes ready-made phrases, which are never empty.
std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Shared by AddSite and SetSiteLANIface, so both refuse a bad interface in the same words. The
// name is quoted because it is whatever the user typed.
Error badIface(std::string_view iface) {
  return Refusef("lan_iface {} isn't an interface name", Quote(iface));
}

// The audit detail of "site.set". The member names described below become the JSON keys, so
// renaming a member changes what is stored.
struct siteSetDetail {
  std::string site;
  std::string lan_iface;
};
BOOST_DESCRIBE_STRUCT(siteSetDetail, (), (site, lan_iface))

}  // namespace policy_detail

// KORVEL_TRY leaves the callback at the first error, so a failed guard, write or bump means that
// no later step runs and no audit line is queued.
Status policyTxJSON(Core& c, const Context& ctx, const OrgID& org, std::string_view actor,
                    std::string_view verb, std::string_view subject, std::string detail_json,
                    const PolicyWrite& write) {
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The guard first: a refused org takes none of the write's locks.
    KORVEL_TRY(V0Guard(ctx, tx, verb));
    KORVEL_TRY(write(tx));
    // Bumped in the write's own transaction, so the new generation and the new rows become visible
    // together.
    KORVEL_TRY(Bump(ctx, tx));
    AuditJSON(ctx, tx, actor, verb, subject, std::move(detail_json));
    return Ok();
  });
}

// The org is part of the key, so writers in different orgs do not wait for each other.
Status lockSiteRanges(const Context& ctx, store::Tx& tx) {
  return policy_detail::xactLock(ctx, tx, "korvel.site-ranges:" + tx.OrgText());
}

// Take this after lockSiteRanges when both are needed, as CheckSiteRanges does. Two transactions
// taking the pair in opposite orders could each wait for the other.
Status lockEgress(const Context& ctx, store::Tx& tx) {
  return policy_detail::xactLock(ctx, tx, "korvel.egress:" + tx.OrgText());
}

Result<std::vector<std::string>> SiteRangeClash(const NamedRanges& named,
                                                const std::vector<SiteRanges>& others,
                                                const SiteRanges& site) {
  // std::map walks its keys in byte order.
  NamedRanges all = named;
  // Putting the other slices among the named ranges lets clear test both kinds at once, for the
  // slice and for the LANs.
  for (const SiteRanges& o : others)
    if (o.Slice) all[fmt::format("site {}'s NAT slice", o.Name)] = *o.Slice;
  // Reports the first overlap in key order, so the same input gives the same message: "site a's
  // NAT slice" comes before "the org's overlay /48".
  auto clear = [&](std::string_view kind, const IPPrefix& p) -> Status {
    for (const auto& [name, q] : all)
      if (p.Overlaps(q)) return Fail(fmt::format("{} {} overlaps {}", kind, p.String(), name));
    return Ok();
  };

  if (site.Slice) {
    const IPPrefix& s = *site.Slice;
    if (!s.IsCanonical()) return Fail(fmt::format("NAT slice {} has host bits set", s.String()));
    KORVEL_TRY(clear("NAT slice", s));
    for (const IPPrefix& lan : site.LANs)
      if (lan.Overlaps(s))
        return Fail(
            fmt::format("NAT slice {} overlaps the site's LAN {}", s.String(), lan.String()));
    // The reverse of the LAN check below: a new slice must not cover a LAN that an existing site
    // already has.
    for (const SiteRanges& o : others)
      for (const IPPrefix& lan : o.LANs)
        if (lan.Overlaps(s))
          return Fail(fmt::format("NAT slice {} overlaps site {}'s LAN {}", s.String(), o.Name,
                                  lan.String()));
  }

  std::vector<std::string> warnings;
  for (const IPPrefix& lan : site.LANs) {
    KORVEL_TRY(clear("LAN", lan));
    for (const SiteRanges& o : others)
      for (const IPPrefix& other : o.LANs)
        if (other.Overlaps(lan))
          warnings.push_back(fmt::format("site {}'s LAN {}", o.Name, other.String()));
  }
  return warnings;
}

// The two checks that need no query come first, so a slice that fails them never takes the egress
// lock.
Status sliceUsable(const Context& ctx, store::Tx& tx, const IPPrefix& slice, const db::Org& org) {
  if (!slice.Addr().Is4())
    return Fail(Refusef("NAT slice {} isn't an IPv4 network", slice.String()));
  if (!org.v4_prefix)
    return Fail(
        Refusef("an IPv4 NAT range needs the org's IPv4 range, and this org has none: use IPv6 "
                "NAT (the default)"));
  // Taken before the egress rows are read, so that writers using the same lock cannot add a prefix
  // between this check and the commit.
  KORVEL_TRY(lockEgress(ctx, tx));

  auto rows = KORVEL_TRY(db::ListEgressRows(ctx, tx, tx.OrgText()));
  // Entries with an org_id are the org's own and those without are not; that difference is passed
  // on as Own when prefixes are worked out.
  auto entries = KORVEL_TRY(db::ListEgressCatalog(ctx, tx, std::optional<std::string>(tx.OrgID)));
  std::vector<issuance::EgressRow> egress;
  for (db::EgressRow& r : rows)
    egress.push_back({.Name = std::move(r.name),
                      .Status = r.status,
                      .AnchorSites = std::move(r.anchor_sites),
                      .CatalogRef = std::move(r.catalog_ref),
                      .CIDRs = r.cidrs.value_or(std::vector<IPPrefix>{})});
  std::vector<issuance::EgressCatalogEntry> catalog;
  for (db::ListEgressCatalogRow& e : entries)
    catalog.push_back(
        {.Own = e.org_id.has_value(), .Name = std::move(e.name), .CIDRs = std::move(e.cidrs)});

  // Each site's egress prefixes are worked out separately, since they depend on the site id. The
  // first overlap ends the check.
  auto sites = KORVEL_TRY(db::ListSites(ctx, tx, tx.OrgText()));
  for (const db::Site& s : sites) {
    auto prefixes = issuance::SiteEgressPrefixes(egress, catalog, s.id);
    if (!prefixes) continue;  // a site whose egress can't be read doesn't block the slice
    for (const IPPrefix& p : *prefixes)
      if (p.Overlaps(slice))
        return Fail(Refusef("NAT slice {} overlaps site {}'s egress prefix {}", slice.String(),
                            s.slug, p.String()));
  }

  auto ca = db::GetActiveCA(ctx, tx, tx.Org());
  if (!ca) {
    // Having no active CA is no obstacle, because there is no list to satisfy. Any other error is
    // returned, so a failed read is not mistaken for a missing CA.
    if (Is(ca.error(), store::kErrNoRows)) return Ok();
    return Fail(ca.error());
  }
  // An empty list means that the CA sets no limit.
  if (ca->unsafe_networks.empty()) return Ok();
  for (const IPPrefix& u : ca->unsafe_networks)
    if (u.Bits() <= slice.Bits() && u.Contains(slice.Addr())) return Ok();
  std::vector<std::string> listed;
  for (const IPPrefix& u : ca->unsafe_networks) listed.push_back(u.String());
  return Fail(Refusef(
      "the org CA's unsafe_networks {} don't cover NAT slice {} (rotate the CA; never narrowed)",
      FormatList(listed), slice.String()));
}

Result<std::vector<std::string>> CheckSiteRanges(const Context& ctx, store::Tx& tx,
                                                 const std::vector<IPPrefix>& lans,
                                                 const std::optional<IPPrefix>& nat_slice) {
  // Must come before the reads below. Otherwise two adds at the same time could each miss the
  // other's uncommitted site and both pass.
  KORVEL_TRY(lockSiteRanges(ctx, tx));
  auto org = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
  if (nat_slice) KORVEL_TRY(sliceUsable(ctx, tx, *nat_slice, org));

  NamedRanges named;
  named["the org's overlay /48"] = org.v6_prefix;
  if (org.v4_prefix) named["the org's overlay IPv4 prefix"] = *org.v4_prefix;
  auto prefixes = KORVEL_TRY(db::ListPrefixes(ctx, tx, tx.OrgText()));
  // The prefix is part of the key, so several allocations with one purpose do not overwrite each
  // other in the map.
  for (const db::ListPrefixesRow& p : prefixes)
    named[fmt::format("{} {}", p.purpose, p.prefix.String())] = p.prefix;

  auto sites = KORVEL_TRY(db::ListSites(ctx, tx, tx.OrgText()));
  std::vector<SiteRanges> others;
  for (db::Site& s : sites)
    others.push_back(
        {.Name = std::move(s.slug), .LANs = std::move(s.lan_cidrs), .Slice = s.nat_slice});

  auto warnings = SiteRangeClash(named, others, {.LANs = lans, .Slice = nat_slice});
  // The clash text goes in as an argument, not as the format string, so braces in it would do no
  // harm.
  if (!warnings) return Fail(Refusef("{}", warnings.error().text()));
  return warnings;
}

Status insertSlicePrefix(const Context& ctx, store::Tx& tx, const OrgID& org,
                         std::string_view site_id, const IPPrefix& slice) {
  auto r = db::InsertPrefix(
      ctx, tx, {.org_id = org, .prefix = slice, .purpose = fmt::format("site:{}", site_id)});
  if (r) return Ok();
  // The exclusion constraint guards the slice against allocations written
  // by paths that don't take the site-ranges lock.
  const store::PgError* pg = As<store::PgError>(r.error());
  // 23P01 is PostgreSQL's exclusion_violation. The failed statement has already aborted the
  // transaction, so the caller must give up on either error.
  if (pg && pg->sqlstate == "23P01")
    return Fail(Refusef("NAT slice {} overlaps an allocation in prefixes", slice.String()));
  return Fail(r.error());
}

Result<db::Site> siteByRef(const Context& ctx, store::Tx& tx, std::string_view ref) {
  auto site = db::GetSiteByRef(ctx, tx, {.org_id = tx.Org(), .id = std::string(ref)});
  if (!site) return Fail(Error::Wrap(kErrNotFound, fmt::format("site {}", ref)));
  return site;
}

Result<std::string> AddSite(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                            const std::vector<IPPrefix>& lans,
                            const std::optional<IPPrefix>& nat_slice,
                            const std::optional<std::string>& lan_iface, std::string_view actor) {
  const std::string slug = render::nft::SlugifySite(name);
  if (lan_iface && !render::nft::IsInterfaceName(*lan_iface))
    return Fail(policy_detail::badIface(*lan_iface));
  // Made before the transaction because the audit subject needs it, and the frame takes the
  // subject before the write runs.
  const std::string id = NewID("site");
  // The detail keeps the name as typed, while the row stores the slug made from it.
  const AddSiteReq req{.org = org,
                       .name = std::string(name),
                       .lan_cidrs = lans,
                       .nat_slice = nat_slice,
                       .lan_iface = lan_iface,
                       .Actor = std::string(actor)};
  // Declared outside the callback because the notice is built after the transaction; read only
  // once st is known to be ok.
  std::vector<std::string> warnings;
  Status st = policyTx(c, ctx, org, actor, "site.add", id, req, [&](store::Tx& tx) -> Status {
    // Has to run before the insert: afterwards the site would be among the listed ones and its
    // slice would clash with itself.
    warnings = KORVEL_TRY(CheckSiteRanges(ctx, tx, lans, nat_slice));
    KORVEL_TRY(db::InsertSite(ctx, tx,
                              {.org_id = org,
                               .id = id,
                               .slug = slug,
                               .lan_cidrs = lans,
                               .nat_slice = nat_slice,
                               .lan_iface = lan_iface}));
    // Records the slice among the org's allocations, where the exclusion constraint can compare it
    // with the others.
    if (nat_slice) KORVEL_TRY(insertSlicePrefix(ctx, tx, org, id, *nat_slice));
    return Ok();
  });
  if (!st) return Fail(st.error());
  // A dry run rolled the site back, so a notice would describe a site that
  // doesn't exist. Inside a shared transaction the notice waits for its
  // commit.
  if (!warnings.empty() && !store::IsDryRun(ctx)) {
    std::string msg = fmt::format(
        "site {}'s LAN overlaps {}: fine behind NAT, but these LANs can't be routed to directly",
        slug, policy_detail::joinComma(warnings));
    // The callback may run after this function has returned, so it owns copies of org and the
    // text. Core is captured by reference and must still be alive then.
    Status queued = store::AfterCommit(ctx, [&c, org, msg = std::move(msg)](const Context& at) {
      c.Integrations->Notify(at, org, "site-lan-overlap", msg);
      return Ok();
    });
    (void)queued;  // the notice never fails the operation
  }
  return id;
}

// Takes no site-ranges lock, since an interface name changes neither LANs nor slice.
Status SetSiteLANIface(Core& c, const Context& ctx, const OrgID& org, std::string_view ref,
                       std::string_view iface, std::string_view actor) {
  if (!render::nft::IsInterfaceName(iface)) return Fail(policy_detail::badIface(iface));
  const policy_detail::siteSetDetail detail{.site = std::string(ref),
                                            .lan_iface = std::string(iface)};
  return policyTx(c, ctx, org, actor, "site.set", ref, detail, [&](store::Tx& tx) -> Status {
    // Resolved inside the transaction; the update then goes by site.id, while the audit line keeps
    // ref as given.
    auto site = KORVEL_TRY(siteByRef(ctx, tx, ref));
    KORVEL_TRY(db::SetSiteLanIface(
        ctx, tx, {.org_id = tx.Org(), .id = site.id, .lan_iface = std::string(iface)}));
    return Ok();
  });
}

}  // namespace korvel::core
