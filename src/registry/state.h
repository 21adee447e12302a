// The org registry folded to state: every org met in the log by id and
// handle, the operator's parent blocks with their reserved prefixes, the
// IPv6 and NAT allocations, the NAT regions, the head checkpoint, the root
// key ids and the problems that broke orgs. Plain values that the fold
// builds and every reader of another org's registration takes as they
// stand; a State is not locked, so share it only read-only (or copy it).
// Apply and CheckZone (rules.cc) change or judge one State.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "protocol/keys.h"
#include "protocol/rollover.h"
#include "registry/payloads.h"

namespace korvel::registry {

struct Parsed;

// One CA an org registered, keyed in OrgState::cas by its fingerprint.
struct CAState {
  bool retired = false;  // the org's statements retired it
  std::string ca_sha;
  std::string curve;               // always "CURVE25519"
  std::vector<IPPrefix> networks;  // as the certificate states them
  Time not_after{};                // from the certificate
  std::string pem;
  std::string statement;  // hash of the ca statement that registered it
  bool operator==(const CAState&) const = default;
};
BOOST_DESCRIBE_STRUCT(CAState, (), (ca_sha, curve, networks, not_after, pem, retired, statement))

// One org met in the log.
struct OrgState {
  std::string id;
  std::string handle;
  std::string display_name;
  Owner owner;  // the current owner key
  Policy policy;
  std::optional<IPPrefix> allocation;  // the org's IPv6 /48; none: not allocated
  std::vector<IPPrefix> nat_allocations;
  std::map<std::string, CAState> cas;  // by fingerprint (ca_sha), retired ones included
  std::optional<ControllerPayload> controller;
  json::RawJson endpoints;
  std::optional<ZonePayload> zone;
  int64_t oseq = 0;
  std::string last_hash;
  std::vector<std::string> statements;  // hashes of its applied statements, in order
  int64_t first_gseq = 0;
  int64_t last_gseq = 0;
  // Non-empty when the registry found the org's statement chain broken; such
  // an org counts as unregistered for every trust decision.
  std::string broken;
  // The owner keys the policy may count, by kid; held in memory only.
  std::map<std::string, protocol::PublicKey> owner_keys;

  static constexpr std::array<std::string_view, 6> kJsonOmitEmpty{
      "allocation", "nat_allocations", "controller", "endpoints", "zone", "broken"};

  // The owner record as a verified key (the key check of Owner::key).
  Result<protocol::PublicKey> OwnerKey() const;
  // The CAs not retired, by ca_sha in ascending byte order.
  std::vector<CAState> ActiveCAs() const;
  // True when k > 0 and at least k of the policy's keys that name a key in
  // owner_keys carry a valid "owner" signature on p.
  bool policyMet(const Parsed& p) const;
  bool operator==(const OrgState&) const = default;
};
BOOST_DESCRIBE_STRUCT(OrgState, (),
                      (id, handle, display_name, owner, policy, allocation, nat_allocations, cas,
                       controller, endpoints, zone, oseq, last_hash, statements, first_gseq,
                       last_gseq, broken))

// A block of address space the registry hands allocations out of, with the
// prefixes inside it that are never allocated, in log order.
struct ParentBlock {
  IPPrefix prefix;
  std::vector<IPPrefix> reserved;
  bool operator==(const ParentBlock&) const = default;
};
BOOST_DESCRIBE_STRUCT(ParentBlock, (), (prefix, reserved))

// A position in the log: the gseq and the Hash of the entry body there.
struct Checkpoint {
  int64_t gseq = 0;
  std::string hash;
  bool operator==(const Checkpoint&) const = default;
};
BOOST_DESCRIBE_STRUCT(Checkpoint, (), (gseq, hash))

// The whole fold. Prefix-keyed tables use the prefix's canonical text.
struct State {
  std::map<std::string, OrgState> orgs;              // by org id, broken ones included
  std::map<std::string, std::string> handles;        // handle -> org id
  std::vector<ParentBlock> parent_blocks;            // in log order
  std::map<std::string, std::string> allocated;      // IPv6 prefix -> org id
  std::vector<IPPrefix> nat_regions;                 // reserved as "nat-region", in log order
  std::map<std::string, std::string> nat_allocated;  // NAT prefix -> org id
  int64_t korvel_oseq = 0;                           // the operator's last parent-block or reserve
  std::string korvel_last;                           // its hash; empty until the first one
  Checkpoint head;                                   // the last entry folded
  protocol::RootPin roots;                           // the root chain's key ids, oldest first
  bool partial = false;                              // a single-org fold
  std::vector<std::string> problems;                 // "<org id>: <reason>" per org broken
  std::string zone_domain;
  std::vector<std::string> zone_history;

  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"nat_regions", "problems"};

  // The org under id, or null when the registry does not hold it.
  const OrgState* Org(std::string_view id) const;

  // Applies one statement at gseq under the statement rules; allocator is
  // the allocator key in force, or none to skip the co-signature check. On
  // a refusal the state is unchanged.
  Status Apply(const Parsed& p, int64_t gseq, const std::optional<protocol::PublicKey>& allocator);
  // The zone check for a statement not yet logged: the zone domain
  // configured now, without its history.
  Status CheckZone(std::string_view org, std::string_view zone) const;

  bool operator==(const State&) const = default;
};
BOOST_DESCRIBE_STRUCT(State, (),
                      (orgs, handles, parent_blocks, nat_regions, head, roots, partial, problems))

}  // namespace korvel::registry

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::registry::State);
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::Checkpoint);
KORVEL_JSON_EXTERN(Marshal, korvel::registry::Checkpoint);
