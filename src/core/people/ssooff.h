// Turning an org's own identity provider off in one step: its trust rules,
// the roles they gave, the SSO links of the org's own people at it, and
// require_sso all go, or nothing changes. A partner's provider (no own
// person linked at it) is refused; its rules are removed one by one.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"

namespace korvel::core {

struct Core;

struct SSOOffResult {
  std::string issuer;
  std::vector<std::string> rules;  // removed, in id order
  int64_t links = 0;               // SSO links cleared
  bool require_sso = false;        // was on and is now off
};
BOOST_DESCRIBE_STRUCT(SSOOffResult, (), (issuer, rules, links, require_sso))

// One org transaction; the "sso-off" notice follows the commit (never on a
// dry run).
Result<SSOOffResult> SSOOff(Core& c, const Context& ctx, const OrgID& org, std::string_view issuer,
                            std::string_view actor);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::SSOOffResult);
