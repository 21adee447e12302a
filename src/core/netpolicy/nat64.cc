/*
 * Builds NAT64 addresses in three layers: random bytes give an org's /64, a site index extends it
 * to a /96, and a LAN IPv4 address fills the last 32 bits. siteNAT64 drives the first two, asking
 * natPrefixFor for a /64, which falls back to newNATPrefix when the org holds none. Both recorded
 * layers are written through the caller's transaction, while the address arithmetic touches no
 * database. checkNAT64LAN and nat64Gateways stand apart: one refuses LANs that clash with the
 * translation pool, the other filters a device list.
 */
#include "core/netpolicy/nat64.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "base/ids.h"
#include "base/random.h"
#include "core/org/create.h"  // NATRegion
#include "core/service/errors.h"
#include "render/profile/korvel.h"
#include "store/db/core.h"
#include "store/db/instance.h"
#include "store/db/models_devices.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace nat64 {

// The index fills four bytes of the address, so 32 bits is its ceiling.
inline constexpr uint64_t kLargestSiteIndex = 0xFFFFFFFFull;

uint64_t high64(const IPAddr& a) {
  uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = (h << 8) | a.data()[i];
  return h;
}

}  // namespace nat64

ByteSource natRandom = [](size_t n) -> Result<Bytes> { return RandomBytes(n); };

Result<IPPrefix> LocalNATPrefix(const ByteSource& r) {
  Bytes b = KORVEL_TRY(r(3));
  if (b.size() < 3) return Fail("unexpected EOF");
  const uint64_t n = (uint64_t{b[0]} << 16) | (uint64_t{b[1]} << 8) | b[2];
  const IPPrefix region = NATRegion().Masked();
  const int bits = region.Bits();
  // A /44 region leaves 20 free bits, so m is 0xFFFFF: bytes 12 34 56 are cut to 0x23456 and end
  // the /64 in fff2:3456. A region longer than /64 would make the shift count negative, hence the
  // guard.
  const uint64_t m = bits >= 64 ? 0 : (uint64_t{1} << (64 - bits)) - 1;
  const uint64_t h = nat64::high64(region.Addr()) | (n & m);
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(h >> (56 - 8 * i));
  return IPPrefix(IPAddr::V6(out), 64);
}

IPPrefix NAT64SitePrefix(const IPPrefix& p, uint32_t index) {
  std::array<uint8_t, 16> b = p.Masked().Addr().As16();
  // Most significant byte first: index 1 is written as 00 00 00 01 into bytes 8 to 11.
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(index >> (24 - 8 * i));
  return IPPrefix(IPAddr::V6(b), 96);
}

IPAddr NAT64Addr(const IPPrefix& p96, const IPAddr& lan) {
  std::array<uint8_t, 16> b = p96.Masked().Addr().As16();
  const std::array<uint8_t, 4> v4 = lan.Unmap().As4();
  std::copy(v4.begin(), v4.end(), b.begin() + 12);
  return IPAddr::V6(b);
}

Result<IPPrefix> newNATPrefix(const Context& ctx, store::Tx& tx, const OrgID& org_id) {
  for (int i = 0; i < kNATPrefixDraws; ++i) {
    IPPrefix p = KORVEL_TRY(LocalNATPrefix(natRandom));
    // A burnt prefix uses up a draw just as a held one does, but an error from the byte source or
    // the database ends the loop at once.
    if (KORVEL_TRY(db::NATPrefixBurnt(ctx, tx, p))) continue;
    int64_t n = KORVEL_TRY(db::InsertNatAllocationIfFree(ctx, tx, {.org_id = org_id, .prefix = p}));
    if (n == 0) continue;  // another org holds it
    // Reached only when the allocation row went in, so a lost draw leaves no mirror row.
    KORVEL_TRY(db::InsertPrefix(
        ctx, tx, {.org_id = org_id, .prefix = p, .purpose = std::string(kNAT64Purpose)}));
    return p;
  }
  return Fail(Error::Wrap(kErrConflict, fmt::format("no free NAT /64 in {} draws from {}",
                                                    kNATPrefixDraws, NATRegion().String())));
}

Result<IPPrefix> natPrefixFor(const Context& ctx, store::Tx& tx, const db::Org& org) {
  auto held = KORVEL_TRY(db::ListNatAllocations(ctx, tx, org.id));
  if (!held.empty()) return held.front().prefix;
  return newNATPrefix(ctx, tx, KORVEL_TRY(ids::Known<OrgID>("org id", org.id)));
}

Result<IPPrefix> siteNAT64(const Context& ctx, store::Tx& tx, const db::Org& org,
                           const db::Site& site) {
  if (site.nat64_prefix) return *site.nat64_prefix;
  const IPPrefix p = KORVEL_TRY(natPrefixFor(ctx, tx, org));
  auto sites = KORVEL_TRY(db::ListSites(ctx, tx, org.id));
  std::set<int64_t> taken;
  // Indexes are gathered over the whole org, whichever /64 a site's /96 was cut from. With only 2
  // taken, the next two sites get 1 and then 3.
  for (const db::Site& s : sites)
    if (s.nat64_index) taken.insert(*s.nat64_index);
  // Counted in 64 bits so that stepping past the largest index is caught below rather than
  // wrapping to 0.
  uint64_t index = kFirstSiteIndex;
  while (taken.contains(static_cast<int64_t>(index))) ++index;
  if (index > nat64::kLargestSiteIndex)
    return Fail(Refusef("the org's NAT /64 has no free site index"));
  const IPPrefix p96 = NAT64SitePrefix(p, static_cast<uint32_t>(index));
  int64_t n = KORVEL_TRY(db::SetSiteNat64(ctx, tx,
                                          {.org_id = tx.Org(),
                                           .id = site.id,
                                           .nat64_index = static_cast<int64_t>(index),
                                           .nat64_prefix = p96}));
  // Another transaction can set the site's /96 after this site record was read. The write then
  // changes no row, and p96 must not be handed out because it was never stored.
  if (n != 1)
    return Fail(
        Error::Wrap(kErrConflict, fmt::format("site {} got a NAT /96 concurrently", site.slug)));
  return p96;
}

Status checkNAT64LAN(const IPAddr& lan, const db::Site& site) {
  // The profile is built into the program: one that doesn't load is a
  // defect of the build, and nothing can be checked against it.
  auto profile = render::profile::Korvel();
  if (!profile) return Fail(profile.error());
  const IPPrefix& pool = profile->nat64.pool;
  // Unmapped so that an IPv4-mapped address is compared with the pool in its IPv4 form.
  const IPAddr v4 = lan.Unmap();
  if (pool.Contains(v4))
    return Fail(Refusef("{} is inside the NAT64 translation pool {}", lan.String(), pool.String()));
  for (const IPPrefix& p : site.lan_cidrs)
    if (p.Overlaps(pool))
      return Fail(Refusef(
          "site {}'s LAN {} overlaps the NAT64 translation pool {}: IPv6 NAT can't serve it (use "
          "--ipv4)",
          site.slug, p.String(), pool.String()));
  return Ok();
}

std::vector<db::Device> nat64Gateways(const std::vector<db::Device>& devices,
                                      std::string_view site_id) {
  std::vector<db::Device> out;
  for (const db::Device& d : devices) {
    if (d.kind != DeviceKind::kGateway || d.status != DeviceStatus::kActive) continue;
    if (!d.site_id || *d.site_id != site_id) continue;
    if (std::find(d.caps.begin(), d.caps.end(), kNAT64Cap) == d.caps.end()) continue;
    // Only the presence of the time matters here, not its value.
    if (!d.edge_live_since) continue;
    out.push_back(d);
  }
  return out;
}

}  // namespace korvel::core
