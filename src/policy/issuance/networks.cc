/*
 * Computes and checks the networks and groups that go into a certificate beside the device's own
 * addresses. For a gateway, UnsafeNetworks first validates the NAT ranges, then passes them on so
 * that egress prefixes can be tested against them, and joins the two lists. The first failed check
 * ends the work with a Refusal, so no partial list is returned. SiteEgressPrefixes turns egress
 * rows and the catalog into one sorted list for a site. EnrolGroups and ProbeAddr stand alone, and
 * no state is kept between calls.
 */
#include "policy/issuance/networks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "policy/issuance/internal.h"

namespace korvel::policy::issuance {
namespace {

using detail::PrefixList;

// Egress prefixes must be /24 to /32, so one of them spans at most 256 addresses.
constexpr int kEgressMinBits = 24;
constexpr size_t kEgressCap = 32;

// valid() is tested first, so the address of an invalid prefix is never looked at.
bool MaskedV4(const IPPrefix& p) { return p.valid() && p.Addr().Is4() && p.IsCanonical(); }

// An entry of at most the prefix's length that holds the prefix's address.
bool Covers(const std::vector<IPPrefix>& ca, const IPPrefix& p) {
  // An empty CA list means no restriction, not that nothing is allowed.
  if (ca.empty()) return true;
  for (const IPPrefix& e : ca)
    if (e.Bits() <= p.Bits() && e.Contains(p.Addr())) return true;
  return false;
}

Status caCovers(const Org& org, const IPPrefix& p) {
  if (Covers(org.CAUnsafe, p)) return Ok();
  return Fail(Refuse("ca_unsafe_networks",
                     fmt::format("the org CA's unsafe_networks {} don't cover the site's NAT "
                                 "range {} (rotate the CA; never narrowed)",
                                 PrefixList(org.CAUnsafe), p.String())));
}

// The IPv4 range is optional, and an org without one is compared on IPv6 alone.
bool OverlapsOrg(const Org& org, const IPPrefix& p) {
  return org.V6Prefix.Overlaps(p) || (org.V4Prefix && org.V4Prefix->Overlaps(p));
}

Status natSlice(const Org& org, const Device& d, const IPPrefix& slice) {
  if (!MaskedV4(slice))
    return Fail(
        Refuse("nat_slice_invalid",
               fmt::format("the site's NAT slice {} isn't an IPv4 network", slice.String())));
  // Checked before the overlap and CA tests, so a gateway lacking IPv4 gets this answer even if
  // the slice is also misplaced.
  if (!d.V4Addr)
    return Fail(Refuse("nat_slice_needs_v4",
                       fmt::format("the site has an IPv4 NAT slice {} but the gateway has no IPv4 "
                                   "address (the org has no IPv4 range)",
                                   slice.String())));
  if (OverlapsOrg(org, slice))
    return Fail(Refuse(
        "nat_slice_overlaps",
        fmt::format("the site's NAT slice {} overlaps the org's own networks", slice.String())));
  if (!Covers(org.CAUnsafe, slice))
    return Fail(Refuse("ca_unsafe_networks",
                       fmt::format("the org CA's unsafe_networks {} don't cover the site's NAT "
                                   "slice {} (rotate the CA; never narrowed)",
                                   PrefixList(org.CAUnsafe), slice.String())));
  return Ok();
}

Status nat64(const Org& org, const IPPrefix& p) {
  // IPv4-mapped addresses are ruled out separately because they are written as IPv6 too. A /96
  // leaves the low 32 bits free, exactly the room an IPv4 address needs.
  if (!p.valid() || !p.Addr().Is6() || p.Addr().Is4In6() || p.Bits() != 96 || !p.IsCanonical())
    return Fail(Refuse("nat64_prefix_invalid",
                       fmt::format("the site's NAT64 prefix {} isn't an IPv6 /96", p.String())));
  // Unlike the CA list, an empty NATPrefixes refuses everything: any_of over no entries is false.
  bool held = std::any_of(org.NATPrefixes.begin(), org.NATPrefixes.end(), [&](const IPPrefix& n) {
    return n.Bits() <= 96 && n.Contains(p.Addr());
  });
  if (!held)
    return Fail(Refuse("nat64_outside_org_prefix",
                       fmt::format("the site's NAT64 prefix {} isn't inside one of the org's NAT "
                                   "prefixes {}",
                                   p.String(), PrefixList(org.NATPrefixes))));
  if (org.V6Prefix.Overlaps(p))
    return Fail(
        Refuse("nat64_overlaps",
               fmt::format("the site's NAT64 prefix {} overlaps the org's /48", p.String())));
  return caCovers(org, p);
}

}  // namespace

// For other kinds of device the site fields are ignored, and an empty list is a success, not a
// refusal.
Result<std::vector<IPPrefix>> NATNetworks(const Org& org, const Device& device) {
  std::vector<IPPrefix> out;
  if (device.Kind != DeviceKind::kGateway) return out;
  if (device.SiteNATSlice) {
    KORVEL_TRY(natSlice(org, device, *device.SiteNATSlice));
    out.push_back(*device.SiteNATSlice);
  }
  if (device.SiteNAT64) {
    KORVEL_TRY(nat64(org, *device.SiteNAT64));
    out.push_back(*device.SiteNAT64);
  }
  return out;
}

Result<std::vector<IPPrefix>> EgressNetworks(const std::vector<IPPrefix>& nat, const Org& org,
                                             const Device& device) {
  std::vector<IPPrefix> accepted;
  // Comes before the IPv4 check, so a gateway without IPv4 is refused only if its site has egress
  // prefixes.
  if (device.Kind != DeviceKind::kGateway || device.SiteEgress.empty()) return accepted;
  if (!device.V4Addr)
    return Fail(Refuse("egress_needs_v4",
                       "the site has egress prefixes but the gateway has no IPv4 address (the org "
                       "has no IPv4 range)"));
  for (const IPPrefix& p : device.SiteEgress) {
    if (!MaskedV4(p) || p.Bits() < kEgressMinBits)
      return Fail(Refuse("egress_prefix_invalid",
                         fmt::format("the egress prefix {} isn't an IPv4 network of /{} to /32",
                                     p.String(), kEgressMinBits)));
    if (TouchesNonPublicV4(p))
      return Fail(Refuse("egress_not_public",
                         fmt::format("the egress prefix {} isn't a public address", p.String())));
    if (OverlapsOrg(org, p) ||
        std::any_of(nat.begin(), nat.end(), [&](const IPPrefix& n) { return n.Overlaps(p); }))
      return Fail(Refuse("egress_overlaps",
                         fmt::format("the egress prefix {} overlaps the org's own networks or the "
                                     "gateway's NAT ranges",
                                     p.String())));
    // Must come before the overlap loop: a prefix overlaps itself, so an exact repeat would be
    // refused there instead of skipped.
    if (detail::Has(accepted, p)) continue;
    for (const IPAddr& a : org.InfraAddrs)
      if (p.Contains(a))
        return Fail(
            Refuse("egress_contains_infra",
                   fmt::format("the egress prefix {} contains the infrastructure address {}",
                               p.String(), a.String())));
    for (const IPPrefix& q : accepted)
      if (q.Overlaps(p))
        return Fail(Refuse("egress_overlaps_prefix",
                           fmt::format("the egress prefix {} overlaps {}, another of the site's",
                                       p.String(), q.String())));
    KORVEL_TRY(caCovers(org, p));
    accepted.push_back(p);
  }
  // Counted after repeats are dropped: 33 entries with one repeat make 32 and pass. A fault in any
  // single prefix is reported before the cap.
  if (accepted.size() > kEgressCap)
    return Fail(
        Refuse("egress_over_cap", fmt::format("the site has {} egress prefixes, over the cap of {}",
                                              accepted.size(), kEgressCap)));
  return accepted;
}

Result<std::vector<IPPrefix>> UnsafeNetworks(const Org& org, const Device& device) {
  std::vector<IPPrefix> out = KORVEL_TRY(NATNetworks(org, device));
  // out holds only the NAT networks at this point, which is what the overlap check expects; the
  // egress prefixes join it afterwards.
  std::vector<IPPrefix> egress = KORVEL_TRY(EgressNetworks(out, org, device));
  out.insert(out.end(), egress.begin(), egress.end());
  return out;
}

Result<std::vector<IPPrefix>> SiteEgressPrefixes(const std::vector<EgressRow>& rows,
                                                 const std::vector<EgressCatalogEntry>& catalog,
                                                 std::string_view site_id) {
  // Shared entries first, then the org's own, so an own entry wins.
  std::map<std::string_view, const std::vector<IPPrefix>*> by_name;
  for (bool own : {false, true})
    for (const EgressCatalogEntry& e : catalog)
      if (e.Own == own) by_name[e.Name] = &e.CIDRs;

  std::vector<IPPrefix> out;
  for (const EgressRow& row : rows) {
    if (!EgressLive(row.Status)) continue;
    if (!detail::Has(row.AnchorSites, site_id)) continue;
    const std::vector<IPPrefix>* cidrs = &row.CIDRs;
    // Reached only for live rows anchored at this site, so a broken reference in another row
    // doesn't refuse the call.
    if (row.CatalogRef) {
      auto it = by_name.find(*row.CatalogRef);
      if (it == by_name.end() || it->second->empty())
        return Fail(
            Refuse("egress_catalog_missing",
                   fmt::format("egress row {} names catalog entry {}, which has no prefixes",
                               row.Name, Quote(*row.CatalogRef))));
      cidrs = it->second;
    }
    for (const IPPrefix& p : *cidrs)
      if (!detail::Has(out, p)) out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const IPPrefix& a, const IPPrefix& b) {
    if (a.Addr() != b.Addr()) return a.Addr() < b.Addr();  // IPv4 orders before IPv6
    return a.Bits() < b.Bits();
  });
  return out;
}

// An infra code folds both lighthouse kinds into "lighthouse", while a placement code keeps each
// kind's own name. Other pairs, such as a placement code with a gateway, give no group.
std::vector<std::string> EnrolGroups(JoinCodeKind code_kind, DeviceKind device_kind) {
  if (code_kind == JoinCodeKind::kInfra) {
    if (device_kind == DeviceKind::kRelay || device_kind == DeviceKind::kSplash ||
        device_kind == DeviceKind::kGateway)
      return {Text(device_kind)};
    if (device_kind == DeviceKind::kLighthouse || device_kind == DeviceKind::kFedLighthouse)
      return {"lighthouse"};
    return {};
  }
  if (code_kind == JoinCodeKind::kPlacement && detail::Has(detail::placementKinds, device_kind))
    return {Text(device_kind)};
  return {};
}

IPAddr ProbeAddr(IPPrefix prefix) {
  std::array<uint8_t, 16> b = prefix.Addr().As16();
  const int len = std::clamp(prefix.Bits(), 0, 128);
  for (int i = 0; i < 16; ++i) {
    // The number of leading bits this byte keeps. For a /52, bytes 0 to 5 keep 8 and don't change,
    // byte 6 keeps 4 and gets 0x0F, and the later ones keep none and become 0xFF.
    int keep = std::clamp(len - 8 * i, 0, 8);
    b[i] |= static_cast<uint8_t>(0xFF >> keep);
  }
  b[15] = 0xFE;
  return IPAddr::V6(b);
}

}  // namespace korvel::policy::issuance
