// An org's IPv4 range from the instance's pool, in two stages: AddOrgV4
// picks the first free block and has a CA carrying it staged through the
// CA rotation (the Owner approves the next trust document); takeStagedV4,
// inside the CA flip, makes the range the org's and gives its devices
// their addresses. Functions keep no state; safe from any thread.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "core/org/create.h"
#include "core/org/trust.h"
#include "store/db/models_pki.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// The answer of AddOrgV4: the CA rotation's pending anchor and the range.
struct OrgV4Info : PendingAnchor {
  std::string v4_prefix;
};
BOOST_DESCRIBE_STRUCT(OrgV4Info, (PendingAnchor), (v4_prefix))

// Addresses a range of that length offers to devices: 2^(32-len) - 3.
int64_t V4Addresses(int len);

Result<OrgV4Info> AddOrgV4(Core& c, const Context& ctx, const OrgID& org, int size,
                           std::string_view actor);

// "give --size %d" with the next larger allowed size, or the largest-range text.
std::string v4SizeAdvice(int size);
// The first block of the size in the pool that overlaps no org's hold.
Result<IPPrefix> freeV4(Core& c, const Context& ctx, int size, const IPPrefix& pool = V4Pool());
// The block after b, of b's length; invalid past the address space.
IPPrefix nextV4Block(IPPrefix b);

// Inside the CA flip's org transaction: writes the staged CA's IPv4 range
// as the org's and leases an address for every device that has none. A
// refusal or a lost race (kErrConflict) must abort the flip.
Status takeStagedV4(const Context& ctx, store::Tx& tx, const store::db::Ca& ca);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::OrgV4Info);
