// Home proofs: a device key's signed statement that it, of a person of
// `home`, is asking `aud` now; its reader, sealer, the hash the home passkey
// taps over, and verification. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"

namespace korvel::protocol {

// "protocol: home proof refused"; every refusal wraps it with the reason.
extern const Error kErrHomeProofRefused;

// The body of a "home-proof" envelope, signed by the device key it names.
struct HomeProof {
  int64_t pv = 0;
  std::string home;
  std::string aud;
  std::string kid;
  int64_t ts = 0;       // Unix milliseconds
  std::string nonce;    // 16 bytes, base64url
  std::string passkey;  // 32-byte hash of the passkey the visit binds
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"passkey"};

  Status Validate() const;
};
BOOST_DESCRIBE_STRUCT(HomeProof, (), (pv, home, aud, kid, ts, nonce, passkey))

// Reads and checks a proof body.
Result<HomeProof> ParseHomeProof(std::string_view body);
// Seals a proof with the device key it names.
Result<Envelope> SealHomeProof(const Signer& signer, HomeProof p);
// The text the home passkey's assertion must cover for this proof envelope.
Result<std::string> HomeProofHash(std::string_view envelope);
// Verifies a proof envelope by the device key for the expected orgs, within
// 120 seconds of now.
Result<HomeProof> VerifyHomeProof(std::string_view envelope, const PublicKey& key,
                                  std::string_view home, std::string_view aud, Time now);

}  // namespace korvel::protocol

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::HomeProof);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::HomeProof);
