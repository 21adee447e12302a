// Taking a listed tag off the org's list (group delete): refused while any
// rule, live grant, egress scope or live join code still names it; otherwise
// the tag comes off every device that carries it and the row goes. Devices
// whose current certificate still carries the tag drop it at their next
// re-issue; the answer lists them.
//
// One org transaction: the carrying devices locked for update in id order,
// then the tag's row for update, which waits for the writers that passed the
// listed check on the tag (they key-share lock it) and makes later ones wait.
// Functions keep no state.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"

namespace korvel::core {

struct Core;
struct groupWorld;

struct GroupDeleteDevice {
  std::string id;
  std::string name;
  bool cert_carries = false;  // its current certificate still carries the tag
  bool operator==(const GroupDeleteDevice&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupDeleteDevice, (), (id, name, cert_carries))

struct GroupDeleteResult {
  std::string tag;
  std::vector<GroupDeleteDevice> devices;  // the devices the tag came off
  std::vector<std::string> certs_only;     // ids whose certificate alone still carries it
};
BOOST_DESCRIBE_STRUCT(GroupDeleteResult, (), (tag, devices, certs_only))

// Deletes the listed tag and takes it off its devices; a built-in tag is
// refused before any database access.
Result<GroupDeleteResult> DeleteGroup(Core& c, const Context& ctx, const OrgID& org,
                                      std::string_view tag, std::string_view actor);

// What in the world still names the tag, in order: rules by id ("rule
// <id>"), live grants oldest first ("received grant <id>" / "grant <id>"),
// egress rows not retired by name ("egress scope <name>"), live join codes
// oldest first ("a live <kind> join code (expires 2006-01-02 15:04Z)").
std::vector<std::string> namedBy(const groupWorld& w, std::string_view tag);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::GroupDeleteResult);
