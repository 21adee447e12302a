// Overlay address leases of an org. A lease is a row of addr_leases, unique
// per org and address, written in the caller's org transaction: AllocV6
// picks a random free address in one /64 of the org's /48 (retrying a taken
// one under a savepoint), AllocV4 the first free address of an IPv4 range
// (a lost race fails the caller's transaction). No state: safe from any
// thread; a Tx is its runner's thread's.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

inline const Error kErrNoFreeAddress = NewError("core: no free address");
inline const Error kErrV4RangeFull = NewError("core: the org's IPv4 range is full");

// The org's /48 split into /64s by the 16 bits after its first 48.
inline constexpr uint16_t kSubnetInfra = 0;
inline constexpr uint16_t kSubnetDevices = 1;
inline constexpr uint16_t kSubnetTech = 2;

// The /64 of the prefix's first 48 bits with `subnet` as bits 48 to 63.
IPPrefix Subnet(IPPrefix prefix, uint16_t subnet);

// Leases a random free address of the org's /48: in subnet 1 for purpose
// "endpoint" or "mobile", else subnet 0. Interface ids up to 255 and the
// /64's probe address are never leased. At most 16 tries, each under the
// savepoint "lease"; then kErrNoFreeAddress. The lease's holder is a
// device's id, a placement's or a tech mint's own id (so text, here and in
// AllocV4); empty stores NULL.
Result<IPAddr> AllocV6(const Context& ctx, store::Tx& tx, IPPrefix org48, std::string_view purpose,
                       std::string_view holder);

// Leases the first free address of the range from its network address + 2,
// never its last (broadcast) address; kErrV4RangeFull past the range. An
// insert error (another transaction leased it first) is returned as it is.
// holder as AllocV6's; empty stores NULL.
Result<IPAddr> AllocV4(const Context& ctx, store::Tx& tx, IPPrefix range, std::string_view purpose,
                       std::string_view holder);

}  // namespace korvel::core
