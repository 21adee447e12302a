// The cohort hand-off of an imported org: the chosen active imported
// devices marked handoff-ready (the bridge then delivers the epoch-1 trust
// document), or the mark cleared with cancel. One org transaction: the
// marks, the generation bump and the audit line commit together.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace korvel::core {
struct Core;
}

namespace korvel::importv0 {

struct CohortDevice {
  std::string dev;
  std::string v4;
  std::string name;
  std::string agent;
  std::string transport;
  bool handoff_ready = false;
  std::string refused;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"refused"};
};
BOOST_DESCRIBE_STRUCT(CohortDevice, (), (dev, v4, name, agent, transport, handoff_ready, refused))

struct HandoffReport {
  bool ok = false;
  std::string org;
  std::string cohort;
  bool cancel = false;
  int64_t epoch = 0;
  std::vector<CohortDevice> devices;
  int64_t marked = 0;
};
BOOST_DESCRIBE_STRUCT(HandoffReport, (), (ok, org, cohort, cancel, epoch, devices, marked))

// The report is filled whatever the outcome, so a refusal still shows what
// was examined.
Status Handoff(const Context& ctx, core::Core& c, std::string_view org, std::string_view cohort,
               bool allow_pending, bool cancel, std::string_view actor, HandoffReport* report);

// Whether the device falls in the cohort; the refusal of a malformed one.
Result<bool> matches(std::string_view cohort, std::string_view id, std::string_view ring,
                     std::string_view v4, const std::vector<std::string>& groups);

// The agent's major version: one leading "v" dropped, the text before the
// first "." as a decimal integer; 0 when it is not one.
int64_t AgentMajor(std::string_view version);

}  // namespace korvel::importv0

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::importv0::HandoffReport);
KORVEL_JSON_EXTERN(Marshal, korvel::importv0::CohortDevice);
