// The devices an egress row serves: the JSON of the row's device_scope
// column, and whether it serves a device. Pure functions.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/db/models_devices.h"

namespace korvel::core {

struct EgressScope {
  std::vector<std::string> ips;      // overlay IPv4 addresses as text; always written
  std::vector<std::string> groups;   // tags
  std::vector<std::string> devices;  // device ids
  bool org_wide = false;

  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"groups", "devices", "org_wide"};
  bool operator==(const EgressScope&) const = default;
};
BOOST_DESCRIBE_STRUCT(EgressScope, (), (ips, groups, devices, org_wide))

// Decodes a device_scope column (unknown members ignored; {} is the empty
// scope). A text that doesn't decode: "device_scope <text>: <error>",
// wrapping the decoder's error.
Result<EgressScope> ParseEgressScope(std::string_view text);

// Whether the scope serves the device: org-wide; else, naming devices or
// tags, the device's id or one of its tags; else, listing addresses, the
// device's overlay IPv4 address; a scope naming nothing serves every one.
bool EgressScopeCovers(const EgressScope& scope, const store::db::Device& device);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::EgressScope);
KORVEL_JSON_EXTERN(Marshal, korvel::core::EgressScope);
