/*
 * Compares three lists of a gateway's unsafe networks: the one policy derives, the one rebuilt
 * here from the device's fields, and the one the decision carries. Lists must agree in order as
 * well as content, and the first failed check ends the function with a refusal.
 */
#include "signer/issue/unsafe_networks.h"

#include <fmt/format.h>

#include <algorithm>

#include "policy/issuance/networks.h"

namespace korvel::signer {

namespace issuance = policy::issuance;

std::string PrefixList(const std::vector<IPPrefix>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i].String();
  }
  return out + "]";
}

Result<std::vector<IPPrefix>> checkUnsafeNetworks(const std::vector<IPPrefix>& other_site_nat,
                                                  const std::vector<IPPrefix>& decision,
                                                  const issuance::Org& org,
                                                  const issuance::Device& device) {
  std::vector<IPPrefix> expected = KORVEL_TRY(issuance::UnsafeNetworks(org, device));

  // Stays empty for a device that is not a gateway, which then passes only if policy derives
  // nothing and the decision lists nothing.
  std::vector<IPPrefix> wanted;
  if (device.Kind == DeviceKind::kGateway) {
    if (device.SiteNATSlice) wanted.push_back(*device.SiteNATSlice);
    if (device.SiteNAT64) wanted.push_back(*device.SiteNAT64);
    for (const IPPrefix& e : device.SiteEgress)
      if (std::find(wanted.begin(), wanted.end(), e) == wanted.end()) wanted.push_back(e);
  }
  if (expected != wanted)
    return Fail(fmt::format(
        "signer: unsafe_networks {} aren't exactly the gateway's NAT ranges and egress prefixes {}",
        PrefixList(expected), PrefixList(wanted)));

  for (const IPPrefix& entry : expected) {
    if (entry.Addr().Is6()) {
      bool inside =
          device.SiteNAT64 && entry == *device.SiteNAT64 &&
          std::any_of(org.NATPrefixes.begin(), org.NATPrefixes.end(), [&](const IPPrefix& a) {
            // Contains tests a single address, so the length test is needed too: a /100 allocation
            // could hold the first address of a /96 entry without covering the rest.
            return a.Bits() <= entry.Bits() && a.Contains(entry.Addr());
          });
      if (!inside)
        return Fail(fmt::format(
            "signer: unsafe_networks carry {}: an IPv6 entry is only the site's /96 inside an org "
            "NAT prefix",
            entry.String()));
    }
    // The caller must leave this site's own ranges out of other_site_nat, since an entry overlaps
    // itself and would be refused.
    for (const IPPrefix& other : other_site_nat)
      if (entry.Overlaps(other))
        return Fail(fmt::format(
            "signer: nat_slice_overlaps_site: the site's NAT slice {} overlaps another site's {}",
            entry.String(), other.String()));
  }

  if (decision != expected)
    return Fail(
        fmt::format("signer: the decision's unsafe_networks {} aren't {} (refused, never "
                    "narrowed)",
                    PrefixList(decision), PrefixList(expected)));
  return expected;
}

}  // namespace korvel::signer
