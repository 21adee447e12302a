// Partner CA admission: whether another org's overlay CA may be trusted by
// this org's machines. A CA qualifies when it is a version-2 Curve25519 CA
// whose networks stay inside what the org registry allocated to its org;
// the verdict lists every reason against it as a fixed code. A pure
// function of its inputs; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "registry/state.h"

namespace korvel::admission {

// Reason codes, in the order the checks find them.
inline constexpr std::string_view kPemNotDadazeV2CA = "pem_not_dadaze_v2_ca";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kCurveNotCurve25519 = "curve_not_curve25519";
inline constexpr std::string_view kV4NotPrivate = "v4_not_private";
inline constexpr std::string_view kUnsafeOutsideNetworks = "unsafe_outside_networks";
inline constexpr std::string_view kOwnCA = "own_ca";
inline constexpr std::string_view kWrongOrg = "wrong_org";
inline constexpr std::string_view kRetired = "retired";
inline constexpr std::string_view kNetworksNotAllocation = "networks_not_allocation";
inline constexpr std::string_view kUnregistered = "unregistered";
inline constexpr std::string_view kUnregisteredV6InsideRegisteredSpace =
    "unregistered_v6_inside_registered_space";

struct Verdict {
  bool ok = false;                   // true exactly when reasons is empty
  std::string ca_sha;                // the CA's fingerprint; empty when not a v2 CA
  std::vector<std::string> reasons;  // codes above

  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"ca_sha", "reasons"};
  bool operator==(const Verdict&) const = default;
};
BOOST_DESCRIBE_STRUCT(Verdict, (), (ok, ca_sha, reasons))

// Judges the CA in pem, claimed for partner_org (may be empty), as seen by
// own_org with its own CA fingerprints own_cas. state is the folded registry
// or null (then every org counts as unregistered). With override_unlisted a
// CA the registry does not list is admitted when its one IPv6 network is a
// masked /48 outside the registered space. A default (epoch) now means the
// current time.
Verdict Admit(std::string_view pem, const registry::State* state, std::string_view partner_org,
              std::string_view own_org, const std::set<std::string, std::less<>>& own_cas,
              bool override_unlisted, Time now);

}  // namespace korvel::admission

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::admission::Verdict);
