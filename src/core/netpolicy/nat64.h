// The IPv6 NAT address plan. An org holds NAT /64s drawn at random from the
// NAT region (never its overlay /48, never reused after a purge); a site
// takes a /96 of the org's oldest /64 once, at its first IPv6 NAT resource;
// a resource's address is that /96 followed by its LAN IPv4 address.
//
// Uniqueness is the database's: the instance-wide unique prefix and the
// burnt-prefix triggers of nat_allocations, the unique site index and /96
// per org, and a /96 write that only lands on a site without one. Functions
// keep no state; a Tx is its runner's thread's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/ip.h"

namespace korvel::store {
class Tx;
}
namespace korvel::store::db {
struct Org;
struct Site;
struct Device;
}  // namespace korvel::store::db

namespace korvel::core {

inline constexpr int kNATPrefixDraws = 16;
inline constexpr uint32_t kFirstSiteIndex = 1;
// The capability a gateway carries when it serves NAT64.
inline constexpr std::string_view kNAT64Cap = "nat64-v1";
// The purpose of the prefixes row mirroring each NAT /64.
inline constexpr std::string_view kNAT64Purpose = "nat64-reserved";

// Reads n bytes; an answer shorter than n is taken as a short read.
using ByteSource = std::function<Result<Bytes>(size_t n)>;
// What newNATPrefix draws from: the system's secure random source unless a
// test replaced it before any task starts.
extern ByteSource natRandom;

// The /64 of the region's first 64 bits with the 3 bytes' low bits (as many
// as the region leaves free) below them. The source's error is returned as
// it is; fewer than 3 bytes is "unexpected EOF".
Result<IPPrefix> LocalNATPrefix(const ByteSource& r);

// The site's /96: the /64 with the index in bits 64 to 95.
IPPrefix NAT64SitePrefix(const IPPrefix& p, uint32_t index);
// The /96 followed by the IPv4 address (an IPv4-mapped one counts as its
// IPv4 address).
IPAddr NAT64Addr(const IPPrefix& p96, const IPAddr& lan);

// Draws and records one more NAT /64 for the org (its nat_allocations and
// prefixes rows), up to 16 draws past burnt or held ones; then "conflict:
// no free NAT /64 in 16 draws from <region>".
Result<IPPrefix> newNATPrefix(const Context& ctx, store::Tx& tx, const OrgID& org_id);

// The org's oldest NAT /64 (created_at, then prefix), or a new one.
Result<IPPrefix> natPrefixFor(const Context& ctx, store::Tx& tx, const store::db::Org& org);

// The site's /96, set once: the stored one, else one made of the org's
// oldest /64 and the smallest free index from 1. A site that got one
// meanwhile fails with "conflict: site <slug> got a NAT /96 concurrently".
Result<IPPrefix> siteNAT64(const Context& ctx, store::Tx& tx, const store::db::Org& org,
                           const store::db::Site& site);

// Refuses a LAN address inside the native profile's NAT64 translation pool,
// then the first of the site's LAN prefixes that overlaps the pool.
Status checkNAT64LAN(const IPAddr& lan, const store::db::Site& site);

// The site's active gateways that carry the NAT64 capability and have been
// seen serving, in the given order.
std::vector<store::db::Device> nat64Gateways(const std::vector<store::db::Device>& devices,
                                             std::string_view site_id);

}  // namespace korvel::core
