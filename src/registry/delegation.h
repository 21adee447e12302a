// Allocator delegations: the root key's signed grant that lets one allocator
// key sign log entries from a given position on, and their verification
// through the chain of root keys. Pure functions.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "protocol/keys.h"
#include "protocol/rollover.h"

namespace korvel::registry {

// The delegation body; members in wire order.
struct Delegation {
  int64_t seq = 0;  // selects the root key that must have signed it
  std::string allocator_kid;
  std::string allocator_pub;  // 32-byte Ed25519 key, unpadded base64url
  int64_t from_gseq = 0;      // the first log position the key may sign
  std::string not_after;      // RFC 3339
  bool operator==(const Delegation&) const = default;
};
BOOST_DESCRIBE_STRUCT(Delegation, (), (seq, allocator_kid, allocator_pub, from_gseq, not_after))

// A delegation after verification: only the verified body counts.
struct VerifiedDelegation {
  Delegation D;
  protocol::PublicKey Allocator;
  Time NotAfter{};
};

// Encodes the delegation and seals it as an "allocator-delegation" envelope
// without an embedded key; the marshalled envelope.
Result<std::string> SealDelegation(const protocol::Signer& root, int64_t seq,
                                   std::string_view allocator_kid, std::string_view allocator_pub,
                                   int64_t from_gseq, std::string_view not_after);

// Builds the root chain from root and its rollovers (no pin) and verifies
// the one delegation against it. Every refusal wraps kErrDelegation.
Result<VerifiedDelegation> VerifyDelegationChain(const protocol::PublicKey& root,
                                                 const std::vector<std::string>& rollovers,
                                                 std::string_view delegation);

// Verifies every delegation (any order) under the root in force for its
// seq; the list sorted by seq, or an error wrapping kErrDelegation.
Result<std::vector<VerifiedDelegation>> verifyDelegations(
    const protocol::RootChain& chain, const std::vector<std::string>& delegations);

}  // namespace korvel::registry

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::Delegation);
KORVEL_JSON_EXTERN(Marshal, korvel::registry::Delegation);
