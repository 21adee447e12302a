/*
 * Compares the unsafe networks in a gateway's certificate with what the device's site should have
 * now. The NAT64 and slice checks ask whether one site prefix is in the certificate; egressStale
 * recomputes the whole wanted egress set and compares it with what is left of the list. All three
 * go through siteOf and unsafeOf, which turn failures into an empty optional, so a failed read
 * answers false like a certificate that still fits.
 */
#include "core/device/site_prefixes.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/egress_status.h"
#include "base/ip.h"
#include "dadaze/cert/cert.h"
#include "policy/issuance/networks.h"
#include "policy/issuance/records.h"
#include "store/db/core.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace site_prefixes_detail {

// A device without a site and a failed site read look the same to callers: nullopt, with the error
// dropped.
std::optional<db::Site> siteOf(const Context& ctx, store::Tx& tx, const db::Device& device) {
  if (!device.site_id) return std::nullopt;
  auto site = db::GetSite(ctx, tx, {.org_id = tx.Org(), .id = *device.site_id});
  if (!site) return std::nullopt;
  return std::move(*site);
}

std::optional<std::vector<IPPrefix>> unsafeOf(std::string_view pem) {
  auto parsed = dadaze::cert::ParsePEM(pem);
  if (!parsed) return std::nullopt;
  return parsed->cert.UnsafeNetworks();
}

// The site has the prefix and the parsed certificate lacks it exactly.
bool prefixMissing(std::string_view pem, const std::optional<IPPrefix>& prefix) {
  if (!prefix) return false;
  auto unsafe = unsafeOf(pem);
  if (!unsafe) return false;
  return std::find(unsafe->begin(), unsafe->end(), *prefix) == unsafe->end();
}

// Orders by address, then by length, so two lists can be compared without regard to their order.
// Duplicates stay, so a prefix listed twice on one side only makes the lists differ.
std::vector<IPPrefix> sortedPrefixes(std::vector<IPPrefix> v) {
  std::sort(v.begin(), v.end(), [](const IPPrefix& a, const IPPrefix& b) {
    if (a.Addr() != b.Addr()) return a.Addr() < b.Addr();
    return a.Bits() < b.Bits();
  });
  return v;
}

}  // namespace site_prefixes_detail

namespace sp = site_prefixes_detail;

bool missingNAT64(const Context& ctx, store::Tx& tx, std::string_view pem,
                  const db::Device& device) {
  auto site = sp::siteOf(ctx, tx, device);
  return site && sp::prefixMissing(pem, site->nat64_prefix);
}

bool sliceMissing(const Context& ctx, store::Tx& tx, std::string_view pem,
                  const db::Device& device) {
  auto site = sp::siteOf(ctx, tx, device);
  return site && sp::prefixMissing(pem, site->nat_slice);
}

bool egressStale(const Context& ctx, store::Tx& tx, std::string_view pem,
                 const db::Device& device) {
  auto site = sp::siteOf(ctx, tx, device);
  if (!site) return false;
  auto rows = db::ListEgressRows(ctx, tx, tx.OrgText());
  if (!rows) return false;
  auto catalog = db::ListEgressCatalog(ctx, tx, std::optional<std::string>(tx.OrgID));
  if (!catalog) return false;
  std::vector<policy::issuance::EgressRow> er;
  for (const db::EgressRow& r : *rows)
    er.push_back({.Name = r.name,
                  .Status = r.status,
                  .AnchorSites = r.anchor_sites,
                  .CatalogRef = r.catalog_ref,
                  .CIDRs = r.cidrs.value_or(std::vector<IPPrefix>{})});
  std::vector<policy::issuance::EgressCatalogEntry> entries;
  for (const db::ListEgressCatalogRow& e : *catalog)
    entries.push_back({.Own = e.org_id.has_value(), .Name = e.name, .CIDRs = e.cidrs});
  auto wanted = policy::issuance::SiteEgressPrefixes(er, entries, site->id);
  if (!wanted) return false;
  auto unsafe = sp::unsafeOf(pem);
  if (!unsafe) return false;
  std::vector<IPPrefix> carried;
  // The certificate keeps the slice, the NAT64 prefix and the egress prefixes in one list. The
  // site's current two are taken out here, or a certificate that carries them would look stale. A
  // former slice, no longer equal to the site's, stays in and does count as stale.
  for (const IPPrefix& p : *unsafe) {
    if (site->nat_slice && p == *site->nat_slice) continue;
    if (site->nat64_prefix && p == *site->nat64_prefix) continue;
    carried.push_back(p);
  }
  return sp::sortedPrefixes(std::move(carried)) != sp::sortedPrefixes(std::move(*wanted));
}

}  // namespace korvel::core
