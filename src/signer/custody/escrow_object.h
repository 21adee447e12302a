// The escrow object: a key seed wrapped to the offline recovery key, kept
// create-only in the escrow store under the key's ref + ".escrow.json".
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"

namespace korvel::signer {

struct EscrowObject {
  int64_t v = 1;
  std::string ref;
  std::string class_;
  NamedOrg org;              // as written; left out when empty (instance keys)
  Bytes public_;             // the 32-byte Ed25519 public key
  Bytes wrapped;             // WrapTo(recovery key, "korvel/1/escrow\n" + ref, seed): 80 bytes
  std::string recovery_kid;  // Kid("x25519", recovery key); left out when empty
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"org", "recovery_kid"};
  bool operator==(const EscrowObject&) const = default;
};
BOOST_DESCRIBE_STRUCT(EscrowObject, (), (v, ref, class_, org, public_, wrapped, recovery_kid))

// The object's name in the escrow store.
inline std::string EscrowName(std::string_view ref) { return std::string(ref) + ".escrow.json"; }

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::EscrowObject);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::EscrowObject);
