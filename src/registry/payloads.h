// The payload records of registry statements: the registry's vocabulary for
// the rest of the system. The fold keeps Owner, Policy, ZonePayload and
// ControllerPayload in an org's state as they are. Plain values.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/keys.h"

namespace korvel::registry {

// A public key as the registry carries it; pub is strict unpadded base64url
// and kid must be the Kid of alg and that key.
struct Owner {
  std::string kid;
  std::string alg;
  std::string pub;

  // The key check: pub decodes, the key is valid for alg and recomputes to kid.
  Result<protocol::PublicKey> key() const;
  bool operator==(const Owner&) const = default;
};
BOOST_DESCRIBE_STRUCT(Owner, (), (kid, alg, pub))

// How many of which owner keys must sign an org's statements.
struct Policy {
  int64_t k = 0;
  std::vector<std::string> keys;
  bool operator==(const Policy&) const = default;
};
BOOST_DESCRIBE_STRUCT(Policy, (), (k, keys))

struct OrgPayload {
  std::string handle;
  std::string display_name;
  Owner owner;
  Policy policy;
  bool operator==(const OrgPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(OrgPayload, (), (handle, display_name, owner, policy))

struct AllocationPayload {
  std::string prefix;  // one IPv6 /48
};
BOOST_DESCRIBE_STRUCT(AllocationPayload, (), (prefix))

struct CAPayload {
  std::string ca_sha;  // the CA certificate's fingerprint
  std::string curve;
  std::vector<std::string> networks;
  std::string not_after;
  std::string pem;
  bool operator==(const CAPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(CAPayload, (), (ca_sha, curve, networks, not_after, pem))

struct CARetirePayload {
  std::string ca_sha;
};
BOOST_DESCRIBE_STRUCT(CARetirePayload, (), (ca_sha))

// The org's registered DNS zone with its delegation.
struct ZonePayload {
  std::string zone;
  std::vector<std::string> ns;
  std::string ds;
  bool operator==(const ZonePayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(ZonePayload, (), (zone, ns, ds))

struct OwnerRotatePayload {
  Owner new_owner;
};
BOOST_DESCRIBE_STRUCT(OwnerRotatePayload, (), (new_owner))

// A prefix the operator sets aside, and why.
struct Reserved {
  std::string prefix;
  std::string purpose;
  bool operator==(const Reserved&) const = default;
};
BOOST_DESCRIBE_STRUCT(Reserved, (), (prefix, purpose))

struct ParentBlockPayload {
  std::string prefix;
  std::vector<Reserved> reserved;
  json::RawJson rfc4193;  // carried, not interpreted

  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"rfc4193"};
};
BOOST_DESCRIBE_STRUCT(ParentBlockPayload, (), (prefix, reserved, rfc4193))

struct NATAllocationPayload {
  std::string prefix;  // one IPv6 /64
};
BOOST_DESCRIBE_STRUCT(NATAllocationPayload, (), (prefix))

// Where the org's control instance answers, and under which trust epoch.
struct ControllerPayload {
  std::vector<std::string> urls;
  int64_t epoch = 0;
  std::string hash;
  bool operator==(const ControllerPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(ControllerPayload, (), (urls, epoch, hash))

}  // namespace korvel::registry

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::AllocationPayload);
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::CAPayload);
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::CARetirePayload);
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::ControllerPayload);
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::NATAllocationPayload);
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::OrgPayload);
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::OwnerRotatePayload);
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::ParentBlockPayload);
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::Reserved);
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::ZonePayload);
KORVEL_JSON_EXTERN(Marshal, korvel::registry::AllocationPayload);
KORVEL_JSON_EXTERN(Marshal, korvel::registry::CAPayload);
KORVEL_JSON_EXTERN(Marshal, korvel::registry::CARetirePayload);
KORVEL_JSON_EXTERN(Marshal, korvel::registry::ControllerPayload);
KORVEL_JSON_EXTERN(Marshal, korvel::registry::NATAllocationPayload);
KORVEL_JSON_EXTERN(Marshal, korvel::registry::OrgPayload);
KORVEL_JSON_EXTERN(Marshal, korvel::registry::OwnerRotatePayload);
KORVEL_JSON_EXTERN(Marshal, korvel::registry::ParentBlockPayload);
KORVEL_JSON_EXTERN(Marshal, korvel::registry::Reserved);
KORVEL_JSON_EXTERN(Marshal, korvel::registry::ZonePayload);
