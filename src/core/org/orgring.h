// The org's release ring: the names a ring may be written as, and the move
// of an org to another ring, which clears every device's own ring. Pure
// checks and one transaction; safe from any thread.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"

namespace korvel::core {

struct Core;

struct OrgRingResult {
  std::string ring;
  std::string was;
  int64_t cleared = 0;  // devices whose own ring was cleared
  bool operator==(const OrgRingResult&) const = default;
};
BOOST_DESCRIBE_STRUCT(OrgRingResult, (), (ring, was, cleared))

// canary, early, main or late; "default" is main; else refused.
Result<std::string> WriteRing(std::string_view name);

Result<OrgRingResult> SetOrgRing(Core& c, const Context& ctx, const OrgID& org,
                                 std::string_view ring, std::string_view actor);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::OrgRingResult);
