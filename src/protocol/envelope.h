// The signed envelope that carries every signed request, answer, document and
// statement: its record, JSON form, the exact bytes that are signed, the
// closed set of purposes, and sealing, parsing, verification and hashing.
// Holds no state and trusts no key by itself: callers look keys up by kid.
// All functions are pure and safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "protocol/keys.h"

namespace korvel::protocol {

// The closed set of purposes.
inline constexpr std::array<std::string_view, 18> kPurposes = {
    "dev-req",
    "ctl-resp",
    "doc",
    "trust",
    "disc",
    "registry",
    "registry-entry",
    "allocator-delegation",
    "root-rollover",
    "grant",
    "fed-req",
    "fed-resp",
    "home-approval",
    "home-proof",
    "home-statement",
    "home-visit",
    "dns-req",
    "bridge-req",
};

// Size limits callers pass to ParseEnvelope: device requests, and answers,
// documents, discovery and trust documents.
inline constexpr size_t kRequestLimit = 65536;
inline constexpr size_t kDocLimit = 4194304;

// True iff purpose is one of kPurposes, byte for byte.
bool ValidPurpose(std::string_view purpose);

// "korvel/1/" || purpose || "\n" || body: the bytes a signature covers.
Bytes SigningInput(std::string_view purpose, std::span<const uint8_t> body);

// One envelope; members in wire order. Byte members (pub, b, s) hold their
// unpadded base64url text.
struct Envelope {
  int64_t tv = 0;
  std::string p;
  std::string kid;
  std::string alg;
  std::string pub;  // only where a key introduces itself
  std::string b;
  std::string s;

  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"pub"};

  // Compact JSON, members in the order above, pub left out when empty.
  std::string Marshal() const;
  // The decoded body; "protocol: not strict JSON: body isn't base64url".
  Result<Bytes> Body() const;
  // The key carried in pub when it is valid and recomputes to kid; else
  // kErrUnauthenticated.
  Result<PublicKey> EmbeddedKey() const;
  // The body iff key is the envelope's algorithm and kid and the signature
  // verifies; else kErrUnauthenticated. Accepts any purpose of the set.
  Result<Bytes> Verify(const PublicKey& key) const;
  // Verify, after kErrPurpose when p is not exactly purpose.
  Result<Bytes> VerifyAs(std::string_view purpose, const PublicKey& key) const;

  bool operator==(const Envelope&) const = default;
};
BOOST_DESCRIBE_STRUCT(Envelope, (), (tv, p, kid, alg, pub, b, s))

// Signs SigningInput(purpose, body) with signer; pub is set only when
// with_pub. kErrPurpose for a purpose outside the set (nothing is signed);
// the signer's error unchanged.
Result<Envelope> Seal(const Signer& signer, std::string_view purpose, std::span<const uint8_t> body,
                      bool with_pub);
inline Result<Envelope> Seal(const Signer& signer, std::string_view purpose, std::string_view body,
                             bool with_pub) {
  return Seal(signer, purpose, AsBytes(body), with_pub);
}

// Checks form only, never the signature: strict JSON within limit, only the
// seven members with their JSON types, tv 1, a purpose of the set, and
// kid, alg, b and s present.
Result<Envelope> ParseEnvelope(std::string_view data, size_t limit);
inline Result<Envelope> ParseEnvelope(std::span<const uint8_t> data, size_t limit) {
  return ParseEnvelope(AsText(data), limit);
}

// SHA-256 in unpadded base64url (43 characters): of a decoded body (the req
// of every answer), and of a whole envelope's JSON bytes (trust doc chains).
std::string BodyHash(std::span<const uint8_t> body);
inline std::string BodyHash(std::string_view body) { return BodyHash(AsBytes(body)); }
std::string EnvelopeHash(std::span<const uint8_t> envelope);
inline std::string EnvelopeHash(std::string_view envelope) {
  return EnvelopeHash(AsBytes(envelope));
}

}  // namespace korvel::protocol

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::Envelope);
