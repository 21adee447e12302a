// Registry statements: one fact about one org, in a body that its signers
// sign as it travels (the envelope carries the body's exact bytes and every
// signature over them). Making, signing, parsing and hashing them. Hashes
// are always of the carried bytes, never of a re-encoding. Pure functions;
// an envelope that several tasks sign must be signed by one at a time.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "protocol/keys.h"

namespace korvel::registry {

// The largest statement, entry or delegation the registry decodes.
inline constexpr size_t kLimit = 4194304;

inline constexpr std::string_view kPurposeStatement = "registry";
inline constexpr std::string_view kPurposeEntry = "registry-entry";
inline constexpr std::string_view kPurposeDelegation = "allocator-delegation";

// Signature roles.
inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleAllocator = "allocator";
inline constexpr std::string_view kRoleNewOwner = "new-owner";

// The org id of the registry operator's own statements.
inline constexpr std::string_view kOperatorOrg = "korvel";

// Statement types.
inline constexpr std::string_view kTypeOrg = "org";
inline constexpr std::string_view kTypeAllocation = "allocation";
inline constexpr std::string_view kTypeCA = "ca";
inline constexpr std::string_view kTypeCARetire = "ca-retire";
inline constexpr std::string_view kTypeZone = "zone";
inline constexpr std::string_view kTypeOwnerRotate = "owner-rotate";
inline constexpr std::string_view kTypeParentBlock = "parent-block";
inline constexpr std::string_view kTypeReserve = "reserve";
inline constexpr std::string_view kTypeNATAllocation = "nat-allocation";
inline constexpr std::string_view kTypeController = "controller";
inline constexpr std::string_view kTypeEndpoints = "endpoints";
inline constexpr std::string_view kTypeGrantExists = "grant-exists";

// The statement types a logged statement must carry the allocator's
// co-signature for; the other three (controller, endpoints, grant-exists)
// are signed by the org alone.
inline constexpr std::array<std::string_view, 9> kStatementTypes = {
    kTypeOrg,         kTypeAllocation,  kTypeCA,      kTypeCARetire,      kTypeZone,
    kTypeOwnerRotate, kTypeParentBlock, kTypeReserve, kTypeNATAllocation,
};
inline constexpr const auto& kAllocatorCosigned = kStatementTypes;
// True iff type is one of kStatementTypes.
bool AllocatorCosigned(std::string_view type);

// The statement body; members in wire order.
struct Statement {
  int64_t pv = 0;
  std::string type;
  std::string org;
  int64_t oseq = 0;
  std::optional<std::string> oprev;  // null on the org's first statement
  std::string ts;                    // RFC 3339
  json::RawJson payload;             // embedded as JSON, not as a string
  bool operator==(const Statement&) const = default;
};
BOOST_DESCRIBE_STRUCT(Statement, (), (pv, type, org, oseq, oprev, ts, payload))

struct Sig {
  std::string kid;
  std::string alg;
  std::string role;
  std::string s;  // unpadded base64url
  bool operator==(const Sig&) const = default;
};
BOOST_DESCRIBE_STRUCT(Sig, (), (kid, alg, role, s))

// What is stored, sent and signed.
struct StatementEnvelope {
  int64_t tv = 0;
  std::string p;
  std::string b;                         // the body, unpadded base64url
  std::optional<std::vector<Sig>> sigs;  // null while there is none

  // The compact JSON of the envelope.
  std::string Marshal() const;
  bool operator==(const StatementEnvelope&) const = default;
};
BOOST_DESCRIBE_STRUCT(StatementEnvelope, (), (tv, p, b, sigs))

// A statement after ParseStatement.
struct Parsed {
  StatementEnvelope Env;
  Bytes Body;
  Statement St;
  std::string Hash;

  // True when some signature has exactly this role, key's kid and algorithm
  // and verifies over the statement's signing input; undecodable ones are
  // skipped.
  bool SigBy(std::string_view role, const protocol::PublicKey& key) const;
};

// The SHA-256 of body in unpadded base64url: always 43 characters.
std::string Hash(std::span<const uint8_t> body);
inline std::string Hash(std::string_view body) { return Hash(AsBytes(body)); }

// Sets pv to 1 and returns the compact JSON of st; its payload must already
// be valid JSON.
std::string NewStatementBody(Statement st);

// {tv 1, p "registry", b: body, sigs: null}, ready for SignStatement.
StatementEnvelope NewStatementEnvelope(std::string_view body);

// Appends the signature of signer under role over the envelope's body. A
// body that doesn't decode or a signer failure is returned and leaves env
// unchanged.
Status SignStatement(StatementEnvelope& env, const protocol::Signer& signer, std::string_view role);

// Checks form only (no signature, pv or type is judged): strict JSON of a
// registry envelope, its body strict base64url, the body a strict Statement.
Result<Parsed> ParseStatement(std::string_view data);
inline Result<Parsed> ParseStatement(std::span<const uint8_t> data) {
  return ParseStatement(AsText(data));
}

}  // namespace korvel::registry

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::Statement);
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::StatementEnvelope);
KORVEL_JSON_EXTERN(Unmarshal, std::optional<std::vector<korvel::registry::Sig>>);
KORVEL_JSON_EXTERN(Marshal, korvel::registry::Statement);
KORVEL_JSON_EXTERN(Marshal, korvel::registry::StatementEnvelope);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::registry::Sig>);
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::registry::Sig>);
