// Owner approvals: an Owner's passkey approval of document bodies by their
// hashes, and the challenges a passkey signs, computed alike by the client,
// control and the signer: the approval challenge and a request nonce's
// bytes. Pure functions; values are plain data.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/timefmt.h"

namespace korvel::auth {

struct OwnerApproval {
  std::string id;
  std::string org;
  std::string kind;                 // what is approved, set by the callers
  std::vector<std::string> hashes;  // hashes of the bodies covered
  Time not_after{};
  Bytes assertion;  // the WebAuthn assertion over ApprovalChallenge
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"assertion"};

  // True iff `hash` is one of `hashes`, exactly.
  bool Covers(std::string_view hash) const;
};
BOOST_DESCRIBE_STRUCT(OwnerApproval, (), (id, org, kind, hashes, not_after, assertion))

// SHA-256 over the length-prefixed "korvel/1/approval", org, id, kind,
// not_after in UTC RFC 3339 with whole seconds, and the sorted hashes
// joined by ","; the assertion takes no part.
Digest ApprovalChallenge(const OwnerApproval& a);

// A request nonce's bytes as a passkey challenge: strict unpadded base64url
// of 16 or more bytes, else the refusal "passkey_challenge".
Result<Bytes> RequestChallenge(std::string_view nonce);

}  // namespace korvel::auth

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::auth::OwnerApproval);
KORVEL_JSON_EXTERN(Marshal, korvel::auth::OwnerApproval);
KORVEL_JSON_EXTERN(FromValue, korvel::auth::OwnerApproval);
