// `korvel registry`: reads the whole org registry (over its HTTP routes or
// from a mirror folder), folds it from the offline root's public key, holds
// the head against the checkpoint of a local pin file so that a fork or a
// log gone back in time is caught, and then shows one org, reports the
// fold, writes a mirror folder, or checks an IPv6 reservation. Keeps no
// state besides the pin file and the mirror it is told to write.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/flagset.h"
#include "registry/fold.h"
#include "registry/state.h"

namespace korvel::cli {

// The public registry, when --url is not given.
inline constexpr std::string_view kDefaultRegistryURL = "https://registry.korvel.net";

// The words after "registry"; the exit code (0 ok, 1 usage or failure, 4
// no such org, 5 a fork, a head behind the pin, a root chain that conflicts
// with the pinned one, or a reservation that isn't OK).
int runRegistry(const Words& words, std::FILE* out, std::FILE* err);

// One allocated prefix that overlaps the region checked.
struct ReserveAllocation {
  std::string prefix;
  std::string org;
  std::string handle;  // empty when the org isn't in the state
};
BOOST_DESCRIBE_STRUCT(ReserveAllocation, (), (prefix, org, handle))

// One active CA and whether it would refuse traffic from the region.
struct ReserveCA {
  std::string org;
  std::string handle;
  std::string ca_sha;
  std::vector<std::string> unsafe_networks;
  bool refuses_nat = false;
  std::string error;  // why the certificate couldn't be read
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"error"};
};
BOOST_DESCRIBE_STRUCT(ReserveCA, (), (org, handle, ca_sha, unsafe_networks, refuses_nat, error))

struct ReserveReport {
  bool OK = false;
  std::string Region;
  registry::Checkpoint Head;
  bool AlreadyReserved = false;
  std::vector<ReserveAllocation> AllocatedInside;
  std::vector<std::string> ReservedOverlaps;
  std::vector<ReserveCA> CAReport;
  std::vector<std::string> Problems;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kJsonKeys{
      {{"OK", "ok"},
       {"Region", "region"},
       {"Head", "head"},
       {"AlreadyReserved", "already_reserved"},
       {"AllocatedInside", "allocated_inside"},
       {"ReservedOverlaps", "reserved_overlaps"},
       {"CAReport", "ca_report"},
       {"Problems", "problems"}}};
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"Problems"};
};
BOOST_DESCRIBE_STRUCT(ReserveReport, (),
                      (OK, Region, Head, AlreadyReserved, AllocatedInside, ReservedOverlaps,
                       CAReport, Problems))

// The report for reserving region (a canonical IPv6 prefix) in the folded
// state. Pure.
ReserveReport checkReserve(const registry::State& st, const IPPrefix& region);

// The fold's input read from a mirror folder (root key, pins and the rest
// left as they are in *in).
Status readMirror(const std::string& dir, registry::Input* in);

}  // namespace korvel::cli
