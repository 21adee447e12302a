// One health finding about an org, as the fleet doctor and the periodic
// jobs read them. A plain record.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "base/json.h"

namespace korvel::core {

struct Finding {
  std::string code;      // stable, lower case with underscores ("group_orphan")
  std::string severity;  // "info", "warning" or "problem", in rising urgency
  std::string detail;    // one sentence with the facts
  std::string next;      // the next step, often a client command; left out when empty
  // Never serialised: with the org and the code, the key of the alarm a job
  // raises for the finding ("org", "site <id>", "tag <name>"; mostly empty).
  std::string Subject;

  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"next"};
  bool operator==(const Finding&) const = default;
};
BOOST_DESCRIBE_STRUCT(Finding, (), (code, severity, detail, next))

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::Finding>);
KORVEL_JSON_EXTERN(Marshal, korvel::core::Finding);
