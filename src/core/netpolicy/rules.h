// An org's inbound firewall rules and its named port profiles: adding and
// removing a rule, and setting a profile's ports. People's rules always
// admit the org's own CA (partners' machines come in through grants); the
// three zone-governed base rules can't be added by id nor removed while a
// zone governs them; the probe's tag is never a person's to name. Each
// write runs in policyTx. Functions keep no state.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "render/dadaze/ports.h"

namespace korvel::core {

struct Core;

// The request of AddRule, also its audit detail. A list left empty is a
// list not given (to_selector then holds null for it).
struct RuleReq {
  OrgID org;
  std::string id;       // empty: one is made ("rule_...")
  std::string ports;    // any, profiles, a port or lo-hi; stored as given
  std::string proto;    // any, tcp, udp or icmp
  std::string from_ca;  // empty or "own"
  std::vector<std::string> from_groups;
  std::string to_zone;
  std::vector<std::string> to_groups;
  std::vector<std::string> to_kinds;
  std::string Actor;  // not serialised

  static constexpr std::array<std::string_view, 5> kJsonOmitEmpty{
      "from_ca", "from_groups", "to_zone", "to_groups", "to_kinds"};
};
BOOST_DESCRIBE_STRUCT(RuleReq, (),
                      (org, id, ports, proto, from_ca, from_groups, to_zone, to_groups, to_kinds))

// Adds one inbound rule of the org's own CA ("rule.add"). A ports text
// that no gateway could apply is refused before anything is written.
Status AddRule(Core& c, const Context& ctx, RuleReq req);

// Removes a rule ("rule.remove"); a zone-governed base rule is refused, an
// id the org lacks is kErrNotFound.
Status RemoveRule(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                  std::string_view actor);

// Refuses the first port that isn't a number or lo-hi range in 1-65535.
Status validProfilePorts(const std::vector<render::dadaze::PortValue>& ports);

// Writes the org's own profile of that name with the ports, in order
// ("profile.set"); the shipped catalog's rows are never written.
Status SetProfile(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                  std::string_view actor, const std::vector<render::dadaze::PortValue>& ports);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::RuleReq);
