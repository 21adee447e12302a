/*
 * Leases addresses by inserting a row and letting the database decide whether the address was
 * still free. AllocV6 draws at random without reading the existing leases; AllocV4 reads them
 * first and walks the range in order.
 */
#include "core/service/leases.h"

#include <array>
#include <optional>
#include <set>
#include <string>

#include "base/random.h"
#include "policy/issuance/networks.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/store.h"

namespace korvel::core {

namespace {

std::optional<std::string> HolderOrNull(std::string_view holder) {
  if (holder.empty()) return std::nullopt;
  return std::string(holder);
}

}  // namespace

IPPrefix Subnet(IPPrefix prefix, uint16_t subnet) {
  // Bytes 6 and 7 are bits 48 to 63, high byte first: subnet 0xabcd gives 0xab and 0xcd. Clearing
  // bytes 8 to 15 drops host bits that a prefix longer than /64 would keep.
  std::array<uint8_t, 16> b = prefix.Masked().Addr().As16();
  b[6] = static_cast<uint8_t>(subnet >> 8);
  b[7] = static_cast<uint8_t>(subnet);
  for (size_t i = 8; i < 16; ++i) b[i] = 0;
  return IPPrefix(IPAddr::V6(b), 64);
}

Result<IPAddr> AllocV6(const Context& ctx, store::Tx& tx, IPPrefix org48, std::string_view purpose,
                       std::string_view holder) {
  const bool devices = purpose == "mobile" || purpose == "endpoint";
  IPPrefix net = Subnet(org48, devices ? kSubnetDevices : kSubnetInfra);
  const IPAddr probe = policy::issuance::ProbeAddr(net);
  std::array<uint8_t, 16> b = net.Addr().As16();
  for (int attempt = 0; attempt < 16; ++attempt) {
    Bytes iid = RandomBytes(8);
    uint64_t id = 0;
    for (uint8_t x : iid) id = id << 8 | x;
    // A skipped draw still uses up one of the 16 attempts.
    if (id <= 255) continue;  // interface ids 0 to 255 are never leased
    for (size_t i = 0; i < 8; ++i) b[8 + i] = iid[i];
    IPAddr addr = IPAddr::V6(b);
    if (addr == probe) continue;  // the probe certificate's address
    // PostgreSQL refuses further statements in a transaction after an error, so without the
    // savepoint one taken address would end the caller's whole transaction.
    KORVEL_TRY(tx.Exec(ctx, "SAVEPOINT lease"));
    Status ins = store::db::InsertAddrLease(ctx, tx,
                                            {.org_id = tx.Org(),
                                             .addr = addr,
                                             .device_id = HolderOrNull(holder),
                                             .purpose = std::string(purpose)});
    if (ins) {
      KORVEL_TRY(tx.Exec(ctx, "RELEASE SAVEPOINT lease"));
      return addr;
    }
    // Taken (or refused): undo this insert alone and draw again.
    KORVEL_TRY(tx.Exec(ctx, "ROLLBACK TO SAVEPOINT lease"));
  }
  return Fail(kErrNoFreeAddress);
}

Result<IPAddr> AllocV4(const Context& ctx, store::Tx& tx, IPPrefix range, std::string_view purpose,
                       std::string_view holder) {
  std::vector<store::db::AddrLease> leases =
      KORVEL_TRY(store::db::ListLeases(ctx, tx, tx.OrgText()));
  std::set<IPAddr> taken;
  // Leases of every purpose count, with or without a holder. Unmap makes an IPv4-mapped address
  // compare equal to the plain IPv4 ones walked below.
  for (const store::db::AddrLease& l : leases) taken.insert(l.addr.Unmap());
  IPPrefix net = range.Masked();
  for (IPAddr a = net.Addr().Next().Next(); a.valid() && net.Contains(a); a = a.Next()) {
    IPAddr next = a.Next();
    if (!next.valid() || !net.Contains(next)) break;  // the broadcast address
    if (taken.contains(a)) continue;
    // No savepoint here: after a failed insert the caller must give up the transaction, not call
    // again within it.
    KORVEL_TRY(store::db::InsertAddrLease(ctx, tx,
                                          {.org_id = tx.Org(),
                                           .addr = a,
                                           .device_id = HolderOrNull(holder),
                                           .purpose = std::string(purpose)}));
    return a;
  }
  return Fail(kErrV4RangeFull);
}

}  // namespace korvel::core
