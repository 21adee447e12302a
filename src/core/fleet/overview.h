// The overview of an org: its devices by status, their convergence (the
// drift report read without writing) and what waits for the caller by role.
// Functions keep no state; safe from any thread.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/role.h"

namespace korvel::core {

struct Core;

struct DeviceCounts {
  std::map<std::string, int64_t> by_status;
  int64_t edge = 0;  // devices that are neither endpoint nor mobile
};
BOOST_DESCRIBE_STRUCT(DeviceCounts, (), (by_status, edge))

struct ConvergeCounts {
  int64_t converged = 0;
  int64_t drifting = 0;
  int64_t unknown = 0;
  int64_t stragglers = 0;
};
BOOST_DESCRIBE_STRUCT(ConvergeCounts, (), (converged, drifting, unknown, stragglers))

struct Overview {
  DeviceCounts devices;
  ConvergeCounts convergence;
  std::map<std::string, int64_t> needs;
};
BOOST_DESCRIBE_STRUCT(Overview, (), (devices, convergence, needs))

// What waits in the org for a caller with these roles.
Result<Overview> OrgOverview(Core& c, const Context& ctx, const OrgID& org,
                             const std::vector<Role>& roles, bool operator_);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::Overview);
