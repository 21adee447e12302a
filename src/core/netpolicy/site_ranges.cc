/*
 * Changes a site's LANs or its IPv4 NAT range while keeping them clear of the org's other ranges.
 * Both setters run in policyTx: siteByRef finds the site, siteRangesBut takes the lock and reads
 * the site again with the ranges around it, and the checks run on that picture before the write.
 * After the lock, use the site in RangesBut, since the first read may be out of date. A NAT range
 * is kept on the site and as a prefix row, and both change in one transaction.
 */
#include "core/netpolicy/site_ranges.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/ids.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/netpolicy/nat64.h"
#include "core/service/errors.h"
#include "store/db/core.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace site_ranges {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Audit detail of a LAN change. The site is the reference the caller gave, not the id it resolves
// to.
struct lansDetail {
  std::string site;
  std::vector<IPPrefix> lan_cidrs;
};
BOOST_DESCRIBE_STRUCT(lansDetail, (), (site, lan_cidrs))

struct sliceDetail {
  std::string site;
  std::optional<IPPrefix> nat_slice;  // null for a removal
};
BOOST_DESCRIBE_STRUCT(sliceDetail, (), (site, nat_slice))

std::string slicePurpose(std::string_view site_id) { return fmt::format("site:{}", site_id); }

// The refusals a slice change meets on the site as it stands.
Status sliceChange(const db::Site& site, const std::optional<IPPrefix>& slice) {
  // With the check below, three changes pass: a first range, a different range, and the removal of
  // an existing one.
  if (slice && site.nat_slice && *site.nat_slice == *slice)
    return Fail(Refusef("site {}'s IPv4 NAT range is already {}", site.slug, slice->String()));
  if (!slice && !site.nat_slice)
    return Fail(Refusef("site {} has no IPv4 NAT range to remove", site.slug));
  return Ok();
}

Status clash(const RangesBut& rb, const SiteRanges& site) {
  // An error becomes a policy refusal with the same text.
  auto warnings = SiteRangeClash(rb.named, rb.others, site);
  // Overlaps with other sites' LANs only warn, and an edit sends no notice.
  if (!warnings) return Fail(Refusef("{}", warnings.error().text()));
  return Ok();
}

}  // namespace site_ranges

Result<RangesBut> siteRangesBut(const Context& ctx, store::Tx& tx, const db::Site& site) {
  // Must come before the reads below. Otherwise two edits could each pass against ranges the other
  // is about to change.
  KORVEL_TRY(lockSiteRanges(ctx, tx));
  RangesBut out{.org = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()))};
  out.named["the org's overlay /48"] = out.org.v6_prefix;
  if (out.org.v4_prefix) out.named["the org's overlay IPv4 prefix"] = *out.org.v4_prefix;
  // The site's own NAT range has a prefix row too. Left in, it would make the site clash with
  // itself, even when only its LANs change.
  const std::string own = site_ranges::slicePurpose(site.id);
  auto prefixes = KORVEL_TRY(db::ListPrefixes(ctx, tx, tx.OrgText()));
  // The prefix is part of the key, so two prefixes with the same purpose both keep an entry.
  for (const db::ListPrefixesRow& p : prefixes)
    if (p.purpose != own) out.named[fmt::format("{} {}", p.purpose, p.prefix.String())] = p.prefix;
  auto sites = KORVEL_TRY(db::ListSites(ctx, tx, tx.OrgText()));
  bool found = false;
  for (db::Site& s : sites) {
    if (s.id == site.id) {
      // Read again under the lock: a change of this site that committed
      // after the caller's read is seen.
      out.site = std::move(s);
      found = true;
      continue;
    }
    out.others.push_back(
        {.Name = std::move(s.slug), .LANs = std::move(s.lan_cidrs), .Slice = s.nat_slice});
  }
  // The site may have gone between the caller's read and the lock. Without this check the caller
  // would go on with an empty out.site.
  if (!found) return Fail(Error::Wrap(kErrNotFound, fmt::format("site {}", site.slug)));
  return out;
}

Status SetSiteLANs(Core& c, const Context& ctx, const OrgID& org, std::string_view site_ref,
                   std::string_view actor, const std::vector<IPPrefix>& lans) {
  const site_ranges::lansDetail detail{.site = std::string(site_ref), .lan_cidrs = lans};
  return policyTx(c, ctx, org, actor, "site.set", site_ref, detail, [&](store::Tx& tx) -> Status {
    db::Site first = KORVEL_TRY(siteByRef(ctx, tx, site_ref));
    RangesBut rb = KORVEL_TRY(siteRangesBut(ctx, tx, first));
    // The new LANs are checked along with the NAT range the site keeps.
    KORVEL_TRY(site_ranges::clash(rb, {.LANs = lans, .Slice = rb.site.nat_slice}));
    // The site as it will be after the write, so that checkNAT64LAN judges the new LANs and not
    // the old ones.
    db::Site moved = rb.site;
    moved.lan_cidrs = lans;
    auto rows = KORVEL_TRY(db::ListNatMappings(ctx, tx, tx.OrgText()));
    for (const db::NatMapping& m : rows) {
      if (m.site_id != moved.id) continue;
      const bool inside = std::any_of(lans.begin(), lans.end(),
                                      [&](const IPPrefix& p) { return p.Contains(m.lan_ip); });
      if (!inside)
        return Fail(Refusef("NAT resource {}'s LAN address {} would fall outside the site's LANs",
                            m.id, m.lan_ip.String()));
      if (m.family == "v6") KORVEL_TRY(checkNAT64LAN(m.lan_ip, moved));
    }
    KORVEL_TRY(
        db::SetSiteLanCidrs(ctx, tx, {.org_id = tx.OrgID, .id = moved.id, .lan_cidrs = lans}));
    return Ok();
  });
}

Status SetSiteNATSlice(Core& c, const Context& ctx, const OrgID& org, std::string_view site_ref,
                       const std::optional<IPPrefix>& slice, std::string_view actor) {
  const site_ranges::sliceDetail detail{.site = std::string(site_ref), .nat_slice = slice};
  return policyTx(c, ctx, org, actor, "site.set", site_ref, detail, [&](store::Tx& tx) -> Status {
    db::Site first = KORVEL_TRY(siteByRef(ctx, tx, site_ref));
    // Answers early from the first read, before the lock is taken.
    KORVEL_TRY(site_ranges::sliceChange(first, slice));
    RangesBut rb = KORVEL_TRY(siteRangesBut(ctx, tx, first));
    const db::Site& site = rb.site;
    KORVEL_TRY(site_ranges::sliceChange(site, slice));  // as it stands under the lock
    if (slice) KORVEL_TRY(sliceUsable(ctx, tx, *slice, rb.org));
    // Holds for replacing a range as well as removing it. Mappings of family v6 don't block the
    // change.
    if (site.nat_slice) {
      auto rows = KORVEL_TRY(db::ListNatMappings(ctx, tx, tx.OrgText()));
      for (const db::NatMapping& m : rows)
        if (m.site_id == site.id && m.family == "v4")
          return Fail(Refusef(
              "site {}'s IPv4 NAT range {} is in use by NAT resource {}: remove the site's IPv4 "
              "1:1 NAT resources first (korvel nat remove)",
              site.slug, site.nat_slice->String(), m.id));
    }
    // A removal adds no range, so it has nothing to clash with.
    if (slice) KORVEL_TRY(site_ranges::clash(rb, {.LANs = site.lan_cidrs, .Slice = slice}));
    // The old row goes before a new one is inserted. A first range has no row to delete, and a
    // removal inserts none.
    KORVEL_TRY(db::DeletePrefixByPurpose(
        ctx, tx, {.org_id = tx.Org(), .purpose = site_ranges::slicePurpose(site.id)}));
    // A null slice clears the column, in step with the prefix row deleted above.
    KORVEL_TRY(
        db::SetSiteNatSlice(ctx, tx, {.org_id = tx.Org(), .id = site.id, .nat_slice = slice}));
    if (slice) KORVEL_TRY(insertSlicePrefix(ctx, tx, tx.Org(), site.id, *slice));
    return Ok();
  });
}

}  // namespace korvel::core
