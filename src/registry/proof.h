// Two readers' services over a folded state and a held log: a free NAT /64
// for the next nat-allocation statement, and the part of the log that
// proves one CA of one org to a reader who trusts only the root key (a
// single-org fold of the proof checks it). Both only read their inputs and
// may run in several tasks at once.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "registry/fold.h"
#include "registry/state.h"

namespace korvel::registry {

// A free /64 of the state's NAT regions, drawn at random: regions in log
// order, up to 4096 draws in each usable one (IPv6, /1 to /64). Nothing is
// reserved: two proposals made before either statement is logged can pick
// the same /64, and the rules then refuse the second statement.
Result<IPPrefix> ProposeNATAllocation(const State& s);

struct CAProof {
  std::string org;
  std::string ca_sha;
  std::vector<json::RawJson> delegations;
  std::vector<json::RawJson> rollovers;
  std::vector<json::RawJson> entries;     // from the org's first entry to the log's end
  std::vector<json::RawJson> statements;  // the org's own among them, in the same order

  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"rollovers"};
};
BOOST_DESCRIBE_STRUCT(CAProof, (), (org, ca_sha, delegations, rollovers, entries, statements))

// Gathers the proof; it neither folds nor checks the CA. Errors: an entry's
// parse error, "registry: %s has no entries", "registry: statement %s is
// missing".
Result<CAProof> BuildCAProof(std::string_view org, std::string_view ca_sha, const Input& in);

}  // namespace korvel::registry

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::registry::CAProof);
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::CAProof);
