// Join challenges and proofs: the records a join or a self-serve sign-up
// carries and the exact bytes both the client and control hash or sign for
// them. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/sha256.h"
#include "protocol/keys.h"

namespace korvel::protocol {

// What the join card showed the person, from the invite link.
struct JoinShown {
  std::string role;
  std::string name;
  bool approve = false;
};
BOOST_DESCRIBE_STRUCT(JoinShown, (), (role, name, approve))

// The machine key a joining computer registers beside the console key.
struct JoinTech {
  std::string kid;
  std::string alg;
  std::string pub;
  std::string sig;  // over JoinProofStatement, base64url
  std::string name;
  json::RawJson claims;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"name", "claims"};

  // The machine key, checked to recompute to kid.
  Result<protocol::PublicKey> PublicKey() const;
};
BOOST_DESCRIBE_STRUCT(JoinTech, (), (kid, alg, pub, sig, name, claims))

// What the local agent returns in the two steps of a machine-key proof.
struct JoinProof {
  std::string nonce_s;
  std::string kid;
  std::string alg;
  std::string pub;
  std::string sig;
  std::string computer;
  json::RawJson claims;
  bool home_sso = false;
  static constexpr std::array<std::string_view, 5> kJsonOmitEmpty{"nonce_s", "sig", "computer",
                                                                  "claims", "home_sso"};

  Result<protocol::PublicKey> PublicKey() const;
};
BOOST_DESCRIBE_STRUCT(JoinProof, (), (nonce_s, kid, alg, pub, sig, computer, claims, home_sso))

// The new org a self-serve sign-up asks for.
struct NewOrgReq {
  std::string handle;
  std::string display_name;
  std::string name;
  std::string ident;
  bool register_ = false;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"display_name", "register"};
};
BOOST_DESCRIBE_STRUCT(NewOrgReq, (), (handle, display_name, name, ident, register_))

// One key's TPM claim inside a SameTPMProof.
struct SameTPMKeyClaim {
  Bytes attest;
  Bytes sig;
  Bytes public_;

  bool empty() const { return attest.empty() && sig.empty() && public_.empty(); }
  bool operator==(const SameTPMKeyClaim&) const = default;
};
BOOST_DESCRIBE_STRUCT(SameTPMKeyClaim, (), (attest, sig, public_))

// The agent's proof that the console key and the machine key share one TPM.
// A claim whose members are all empty is left out of the JSON.
struct SameTPMProof {
  int64_t v = 0;
  std::string unavailable;
  std::vector<Bytes> aik_certs;
  Bytes aik_public;
  SameTPMKeyClaim kid2;
  SameTPMKeyClaim kid1;
};
void JsonWrite(json::Writer& w, const SameTPMProof& p);
Status JsonRead(const boost::json::value& v, SameTPMProof& p);

// The inputs of the join challenge, in the order they are hashed.
struct JoinChallengeInput {
  std::string nonce;
  Bytes invite_code_hash;  // HashCode of the invite code
  NamedOrg org;            // as the invite names it
  std::string controller;
  JoinShown shown;
  std::string console_kid;
  std::string machine_kid;  // empty without a machine key
  Bytes sso_lock;           // SSOLockHash; empty without an SSO token
};

// The passkey registration challenge of a v2 sign-up.
Digest JoinChallenge(const JoinChallengeInput& in);
// The passkey registration challenge of a sign-up that registers a new org.
Digest NewOrgRegisterChallenge(std::string_view nonce, std::string_view controller,
                               std::string_view handle, std::string_view displayName,
                               std::string_view kid);
// The bytes the machine key signs to bind itself to the console key.
std::string JoinProofStatement(std::string_view org, std::string_view alg,
                               std::span<const uint8_t> raw, std::string_view nonce);
// The hash of the SSO account a join is locked to.
Digest SSOLockHash(std::string_view issuer, std::string_view tenant, std::string_view userName);

// The checked key of a (kid, alg, pub) triple: pub is strict base64url, the
// key validates and recomputes to kid.
Result<PublicKey> JoinKey(std::string_view kid, std::string_view alg, std::string_view pub);

}  // namespace korvel::protocol

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::JoinProof);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::JoinShown);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::JoinTech);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::NewOrgReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::SameTPMProof);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::SameTPMProof);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::JoinTech);
