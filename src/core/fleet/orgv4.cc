/*
 * Gives an org its IPv4 range in two separate calls. AddOrgV4 refuses what it can before it locks,
 * then searches for a block under the lock and hands it to rotateCA, so the staged CA is what
 * carries the choice forward. takeStagedV4 later reads the range back from that CA's networks and
 * writes the org and device rows in its caller's transaction. Both count the devices against
 * V4Addresses, since the number can change between the two calls.
 */
#include "core/fleet/orgv4.h"

#include <fmt/format.h>

#include <array>

#include "base/ids.h"
#include "core/core.h"
#include "core/fleet/ca.h"
#include "core/org/orgs.h"
#include "core/service/errors.h"
#include "core/service/leases.h"
#include "store/db/devices.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {
// The sizes an added range may have, in the order advice walks them.
constexpr std::array<int, 3> kV4Sizes = {24, 23, 22};
}  // namespace

// A /24 gives 256 - 3 = 253. From /31 on the result is negative, so even an org without devices
// doesn't fit.
int64_t V4Addresses(int len) { return (int64_t{1} << (32 - len)) - 3; }

std::string v4SizeAdvice(int size) {
  // The sizes run from the smallest range to the largest, so the first one below size is the next
  // step up: 24 finds 23, while 22 finds none and gets the closing text.
  for (int s : kV4Sizes)
    if (s < size) return fmt::format("give --size {}", s);
  return fmt::format("a /{} is the largest range org v4 add gives", kV4Sizes.back());
}

IPPrefix nextV4Block(IPPrefix b) {
  std::array<uint8_t, 4> a = b.Addr().As4();
  uint64_t n = (uint64_t{a[0]} << 24) | (uint64_t{a[1]} << 16) | (uint64_t{a[2]} << 8) | a[3];
  n += uint64_t{1} << (32 - b.Bits());
  if (n > 0xffffffffu) return IPPrefix();
  return IPPrefix(IPAddr::V4({static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}),
                  b.Bits());
}

Result<IPPrefix> freeV4(Core& c, const Context& ctx, int size, const IPPrefix& pool) {
  // The holds are read once, so a block found here stays free only while nobody else can stage
  // one. AddOrgV4 calls this under lockOrgV4 for that reason.
  auto holds = KORVEL_TRY(v4Holds(c, ctx, ""));
  // Only a candidate's first address is tested against the pool, so the pool must be at least as
  // large as one block of this size. An invalid candidate, past the address space, ends the loop
  // before Contains is asked.
  for (IPPrefix cand = IPPrefix(pool.Addr(), size).Masked();
       cand.valid() && pool.Contains(cand.Addr()); cand = nextV4Block(cand)) {
    bool taken = false;
    for (const v4Hold& h : holds) taken = taken || h.prefix.Overlaps(cand);
    if (!taken) return cand;
  }
  return Fail(Refusef("no free /{} left in {}", size, pool.String()));
}

Result<OrgV4Info> AddOrgV4(Core& c, const Context& ctx, const OrgID& org, int size,
                           std::string_view actor) {
  if (std::ranges::find(kV4Sizes, size) == kV4Sizes.end())
    return Fail(Refusef("size /{}: an added IPv4 range is a /24, /23 or /22", size));
  auto info = KORVEL_TRY(ShowOrg(c, ctx, KORVEL_TRY(storeOrg(org))));
  if (info.v4_prefix)
    return Fail(Refusef("the org already keeps the IPv4 range {}", info.v4_prefix->String()));
  if (info.v4_staged)
    return Fail(Refusef(
        "the org has already staged the IPv4 range {}: finish it with the Owner's trust doc and "
        "korvel ca flip",
        info.v4_staged->String()));
  int64_t devices = 0;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    devices = static_cast<int64_t>(KORVEL_TRY(db::ListDevices(ctx, tx, org)).size());
    auto cas = KORVEL_TRY(db::ListCAs(ctx, tx, std::string(org)));
    // v4_staged above tells only of a staged range; a staged CA that carries no IPv4 network is
    // caught here.
    for (const db::Ca& ca : cas)
      if (ca.state == CaState::kStaged)
        return Fail(Refusef("the org has a staged CA already: flip or finish it first"));
    return Ok();
  }));
  // Held until the return; its destructor unlocks, ignoring a cancelled context.
  auto lock = KORVEL_TRY(lockOrgV4(c, ctx));
  // The lock must stay held through rotateCA: once the CA is staged, its range counts as a hold
  // for the next caller's search.
  auto block = KORVEL_TRY(freeV4(c, ctx, size));
  if (devices > V4Addresses(size))
    return Fail(Refusef("the org's {} devices don't fit a /{} ({} addresses): {}", devices, size,
                        V4Addresses(size), v4SizeAdvice(size)));
  auto pending = KORVEL_TRY(rotateCA(c, ctx, org, actor, block));
  pending.next +=
      fmt::format("; then korvel ca flip --org {} gives the org {} and its devices their addresses",
                  org, block.String());
  OrgV4Info out;
  static_cast<PendingAnchor&>(out) = std::move(pending);
  out.v4_prefix = block.String();
  return out;
}

Status takeStagedV4(const Context& ctx, store::Tx& tx, const db::Ca& ca) {
  std::optional<IPPrefix> range;
  // With several IPv4 networks the last one wins. Masking drops host bits, so the comparison with
  // the org's own range is between network addresses.
  for (const IPPrefix& n : ca.networks)
    if (n.Addr().Is4()) range = n.Masked();
  if (!range) return Ok();
  auto org = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
  if (org.v4_prefix) {
    // A repeated flip with the range the org already keeps ends here and writes nothing.
    if (org.v4_prefix->Masked() == *range) return Ok();
    return Fail(Refusef("the staged CA carries {} but the org keeps {}", range->String(),
                        org.v4_prefix->String()));
  }
  auto devices = KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()));
  int64_t n = static_cast<int64_t>(devices.size());
  if (n > V4Addresses(range->Bits()))
    return Fail(Refusef("the org's {} devices don't fit {} ({} addresses): nothing flipped", n,
                        range->String(), V4Addresses(range->Bits())));
  auto set = KORVEL_TRY(db::SetOrgV4Prefix(ctx, tx, {.id = tx.OrgText(), .v4_prefix = range}));
  // The read above doesn't keep a rival from committing a range first; the update then changes no
  // row, and the flip fails before it leases anything.
  if (set != 1) return Fail(Error::Wrap(kErrConflict, "the org took an IPv4 range concurrently"));
  for (const db::Device& d : devices) {
    if (d.v4_addr) continue;
    // Addresses go out in the order of the device list, and a device that has one keeps it. If b
    // holds .2, then a gets .3 and c gets .4.
    auto addr = KORVEL_TRY(AllocV4(ctx, tx, *range, Text(d.kind), d.id));
    auto rows =
        KORVEL_TRY(db::SetDeviceV4Addr(ctx, tx, {.org_id = tx.Org(), .id = d.id, .v4_addr = addr}));
    // AllocV4 has already leased an address at this point, so the error must roll back the whole
    // transaction or that lease would stay without its device.
    if (rows != 1)
      return Fail(Error::Wrap(kErrConflict,
                              fmt::format("device {} took an IPv4 address concurrently", d.id)));
  }
  return Ok();
}

}  // namespace korvel::core
