// The org registry folded to state: every registered org by id and handle,
// the parent blocks and allocations of address space, the head checkpoint
// and the pinned root keys. Plain values that the fold builds and every
// reader of another org's registration takes as they stand; a State is not
// locked, so share it only read-only (or copy it).
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/json.h"

namespace korvel::registry {

// A public key as the registry carries it; pub is strict unpadded base64url.
struct OwnerKey {
  std::string kid;
  std::string alg;
  std::string pub;
  bool operator==(const OwnerKey&) const = default;
};
BOOST_DESCRIBE_STRUCT(OwnerKey, (), (kid, alg, pub))

// One CA an org registered, keyed in OrgState::cas by its fingerprint.
struct CAState {
  bool retired = false;  // the org's statements retired it
  bool operator==(const CAState&) const = default;
};
BOOST_DESCRIBE_STRUCT(CAState, (), (retired))

// Where the org's control instance answers, and under which trust epoch.
struct ControllerState {
  std::vector<std::string> urls;
  int64_t epoch = 0;
  std::string hash;
  bool operator==(const ControllerState&) const = default;
};
BOOST_DESCRIBE_STRUCT(ControllerState, (), (urls, epoch, hash))

// The org's registered DNS zone with its delegation.
struct ZoneState {
  std::string zone;
  std::vector<std::string> ns;
  std::vector<std::string> ds;
  bool operator==(const ZoneState&) const = default;
};
BOOST_DESCRIBE_STRUCT(ZoneState, (), (zone, ns, ds))

// One registered org.
struct OrgState {
  std::string id;
  std::string handle;
  OwnerKey owner;
  std::optional<IPPrefix> allocation;  // the org's IPv6 block; none: not allocated
  std::vector<IPPrefix> nat_allocations;
  std::map<std::string, CAState> cas;  // by fingerprint (ca_sha)
  std::optional<ControllerState> controller;
  json::RawJson endpoints;
  std::optional<ZoneState> zone;
  // Non-empty when the registry found the org's statement chain broken; such
  // an org counts as unregistered for every trust decision.
  std::string broken;

  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"broken"};
  bool operator==(const OrgState&) const = default;
};
BOOST_DESCRIBE_STRUCT(OrgState, (),
                      (id, handle, owner, allocation, nat_allocations, cas, controller, endpoints,
                       zone, broken))

// A block of address space the registry hands allocations out of, with the
// prefixes inside it that are never allocated.
struct ParentBlock {
  IPPrefix prefix;
  std::vector<IPPrefix> reserved;
  bool operator==(const ParentBlock&) const = default;
};
BOOST_DESCRIBE_STRUCT(ParentBlock, (), (prefix, reserved))

// The position of the last log entry folded.
struct Checkpoint {
  int64_t gseq = 0;
  std::string hash;
  bool operator==(const Checkpoint&) const = default;
};
BOOST_DESCRIBE_STRUCT(Checkpoint, (), (gseq, hash))

// The whole fold. Prefix-keyed tables use the prefix's canonical text.
struct State {
  std::map<std::string, OrgState> orgs;        // by org id
  std::map<std::string, std::string> handles;  // handle -> org id
  std::vector<ParentBlock> parent_blocks;
  std::map<std::string, std::string> allocated;  // IPv6 prefix -> org id
  std::vector<IPPrefix> nat_regions;
  std::map<std::string, std::string> nat_allocated;  // NAT prefix -> org id
  std::optional<Checkpoint> head;
  std::vector<std::string> roots;  // key ids of the pinned root keys

  // The org under id, or null when the registry does not hold it.
  const OrgState* Org(std::string_view id) const;
  bool operator==(const State&) const = default;
};
BOOST_DESCRIBE_STRUCT(State, (),
                      (orgs, handles, parent_blocks, allocated, nat_regions, nat_allocated, head,
                       roots))

}  // namespace korvel::registry
