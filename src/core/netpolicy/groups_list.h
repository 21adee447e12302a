// The tag world: one read of everything in an org that names a tag (devices
// and their current certificates, live join codes, both sides of firewall
// rules, live grants either way, egress scopes) and of the tag list, from
// which every question about a tag is answered: its counts, whether it is
// listed, orphaned (named, carried by nobody) or unmatched (carried, named
// by nothing). The read verbs group list and group show and the tag
// findings of the fleet doctor answer from it.
//
// The world is read with plain statements, without row locks; callers that
// need locks take them first. Functions keep no state; a Tx is its runner's
// thread's.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/egress_status.h"
#include "base/error.h"
#include "base/grant_state.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/service/finding.h"
#include "store/db/models_devices.h"
#include "store/db/models_fed.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// The uses of one tag (JSON keys as named).
struct GroupUse {
  std::string name;
  bool built_in = false;
  bool listed = false;
  bool legacy = false;
  bool techs_may_apply = false;
  std::string description;
  std::vector<std::string> seeded_from;
  bool tech_mintable = false;
  int64_t devices = 0;  // devices carrying it, on the row or the current certificate
  int64_t codes = 0;    // live join codes
  int64_t rules_from = 0;
  int64_t rules_to = 0;
  int64_t grants_served = 0;
  int64_t grants_received = 0;
  int64_t egress = 0;  // egress rows not retired
  bool orphan = false;
  bool unmatched = false;
  bool operator==(const GroupUse&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupUse, (),
                      (name, built_in, listed, legacy, techs_may_apply, description, seeded_from,
                       tech_mintable, devices, codes, rules_from, rules_to, grants_served,
                       grants_received, egress, orphan, unmatched))

// A label the partner's devices carry for one grant this org serves.
struct PartnerLabel {
  std::string label;
  std::string grant;
  std::string partner;  // the grantee org
  bool operator==(const PartnerLabel&) const = default;
};
BOOST_DESCRIBE_STRUCT(PartnerLabel, (), (label, grant, partner))

struct GroupList {
  std::vector<GroupUse> groups;
  std::vector<PartnerLabel> partner_labels;
};
BOOST_DESCRIBE_STRUCT(GroupList, (), (groups, partner_labels))

struct GroupDevice {
  std::string id;
  std::string name;
  std::string kind;
  std::string zone;
  bool tagged = false;        // the device row carries the tag
  bool cert_carries = false;  // its current certificate carries it
};
BOOST_DESCRIBE_STRUCT(GroupDevice, (), (id, name, kind, zone, tagged, cert_carries))

struct GroupCode {
  std::string kind;
  Time expires_at{};
  int32_t uses_left = 0;
};
BOOST_DESCRIBE_STRUCT(GroupCode, (), (kind, expires_at, uses_left))

// How a rule side matches: "this_tag", "all_of" (from side) or "any_of"
// (to side), with the side's tags.
struct RuleMatch {
  std::string kind;
  std::vector<std::string> groups;
};
BOOST_DESCRIBE_STRUCT(RuleMatch, (), (kind, groups))

struct GroupRule {
  std::string id;
  std::string ports;
  std::string proto;
  std::string side;  // "from" or "to"
  RuleMatch match;
};
BOOST_DESCRIBE_STRUCT(GroupRule, (), (id, ports, proto, side, match))

struct GroupGrant {
  std::string id;
  std::string partner;
  std::string role;  // "serves" or "receives"
  GrantState state{};
};
BOOST_DESCRIBE_STRUCT(GroupGrant, (), (id, partner, role, state))

struct GroupEgress {
  std::string name;
  EgressStatus status{};
};
BOOST_DESCRIBE_STRUCT(GroupEgress, (), (name, status))

// One tag: its uses at the top level and what uses it.
struct GroupShow : GroupUse {
  std::vector<GroupDevice> device_list;
  std::vector<GroupCode> code_list;
  std::vector<GroupRule> rule_list;
  std::vector<GroupGrant> grant_list;
  std::vector<GroupEgress> egress_list;
};
BOOST_DESCRIBE_STRUCT(GroupShow, (GroupUse),
                      (device_list, code_list, rule_list, grant_list, egress_list))

// The org's tag world as of one time. Looking up a key its maps lack gives
// an empty list.
struct groupWorld {
  using Lists = std::map<std::string, std::vector<std::string>, std::less<>>;

  std::vector<store::db::Device> devices;      // every device, by name then id
  std::vector<store::db::JoinCode> codes;      // live codes, oldest first
  std::vector<store::db::FirewallRule> rules;  // by id
  Lists toGroups;                              // rule id -> its to-selector's tags
  std::vector<store::db::Grant> grants;        // live grants, oldest first
  Lists served;                                // grant id -> the tags of its resources
  std::vector<store::db::EgressRow> egress;    // rows not retired, by name
  Lists scopes;                                // egress row name -> its scope's tags
  Lists certs;  // device id -> the tags of its current (latest expiry) certificate
  std::vector<std::string> mintable;             // TechMintable
  std::map<std::string, store::db::Group> rows;  // listedRows

  // Fills toGroups from each rule's to-selector "groups" (empty selector:
  // empty list). A selector that doesn't decode: "core: rule <id>
  // to_selector: <error>".
  Status readToGroups(const std::vector<store::db::FirewallRule>& rules);

  const std::vector<std::string>& toGroupsOf(std::string_view rule_id) const;
  const std::vector<std::string>& servedOf(std::string_view grant_id) const;
  const std::vector<std::string>& scopeOf(std::string_view egress_name) const;
  // The tags of the device's current certificate.
  const std::vector<std::string>& certOf(const store::db::Device& device) const;

  // The counts and flags by tag, and the partner labels sorted by label
  // then grant id.
  std::pair<std::map<std::string, GroupUse>, std::vector<PartnerLabel>> uses() const;
};

// The grant's used groups on the received side: its use_groups when its
// grantee groups are exactly the partner-picks marker, else its grantee
// groups.
const std::vector<std::string>& usedGroups(const store::db::Grant& g);
// True when the org received the grant (my_role "grantee").
bool receivedGrant(const store::db::Grant& g);

// Reads the world of the transaction's org as of now (live codes expire
// after it); any read or decode failure fails the whole read.
Result<groupWorld> readGroupWorld(const Context& ctx, store::Tx& tx, const OrgID& org_id, Time now);

// Every tag listed or in use (not built-in first, then built-in ones in
// use, each by name) and the partner labels; one org transaction.
Result<GroupList> ListGroups(Core& c, const Context& ctx, const OrgID& org_id);

// One tag with what uses it; "not found: the tag "x" isn't on the org's
// list, and no device, code, rule, grant or egress scope uses it" when
// nothing knows it. One org transaction.
Result<GroupShow> ShowGroup(Core& c, const Context& ctx, const OrgID& org_id,
                            std::string_view name);

// The tag findings of the doctor, inside its transaction: "group_none_for_techs"
// first when no tag lets Techs apply it, then per tag by name an unlisted
// finding and an orphan or unmatched one.
Result<std::vector<Finding>> groupFindings(const Context& ctx, store::Tx& tx, const OrgID& org_id,
                                           Time now);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::GroupList);
KORVEL_JSON_EXTERN(Marshal, korvel::core::GroupShow);
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::GroupList);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::GroupCode>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::GroupDevice>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::GroupEgress>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::GroupGrant>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::GroupRule>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::PartnerLabel>);
