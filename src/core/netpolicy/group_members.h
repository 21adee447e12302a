// Putting one listed tag on, or taking it off, a handful of devices at once
// (group add, group remove), answering what changes: per device the tags
// before and after and the firewall rules that start or stop applying to it.
// A changed device is re-issued at its next check-in, since its tags no
// longer match its certificate.
//
// One org transaction: the device rows locked for update in id order, then
// the tag's row key-share and share locked, so two calls over disjoint
// devices run side by side and a delete or an edit of the tag waits. A call
// changes all of its devices or none. Functions keep no state.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/identity/actor_role.h"

namespace korvel::core {

struct Core;

// The most distinct devices one add or remove names.
inline constexpr size_t kGroupMembersMax = 20;

// One device whose tags the call changed.
struct GroupMemberChange {
  std::string device;
  std::string name;
  std::vector<std::string> before;
  std::vector<std::string> after;
  std::vector<std::string> rules_start;
  std::vector<std::string> rules_stop;
  std::string shared_by;  // what shares the tag ("the grant <id>", ...), or empty

  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"shared_by"};
  bool operator==(const GroupMemberChange&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupMemberChange, (),
                      (device, name, before, after, rules_start, rules_stop, shared_by))

struct GroupMembersResult {
  std::string tag;
  std::vector<GroupMemberChange> changed;
  std::vector<std::string> unchanged;  // device ids already as asked
};
BOOST_DESCRIBE_STRUCT(GroupMembersResult, (), (tag, changed, unchanged))

// Adds the tag to (add) or removes it from the devices. role is the caller's
// standing; anything but an Owner, an Admin or the operator acts as a Tech. The
// limit, the built-in check and the id list are judged before any database
// access. After the commit one membership notice with the guard's lines.
Result<GroupMembersResult> ChangeGroupMembers(Core& c, const Context& ctx, const OrgID& org,
                                              std::string_view tag,
                                              const std::vector<std::string>& device_ids, bool add,
                                              std::string_view actor, const CallerRole& role);

// Whether a rule's from side (every from-group carried; none: never) and its
// to side (any to-selector tag carried; none: never) hold for the tags.
std::pair<bool, bool> ruleHolds(const std::vector<std::string>& from_groups,
                                const std::vector<std::string>& to_groups,
                                const std::vector<std::string>& tags);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::GroupMembersResult);
KORVEL_JSON_EXTERN(Marshal, korvel::core::GroupMemberChange);
