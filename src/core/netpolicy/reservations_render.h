// What the native render makes of a migrated org's address reservations:
// for every reservation the inbound firewall that the device claiming it
// gets (or would get), and for every tag the IPv4 addresses of its members.
// The org stand-up compares this, address by address, with the
// predecessor's policy.
//
// One org transaction, reads only. The org's rules, zones and port profiles
// are read as the document render reads them (policyInputs). The render
// input names the org's own CA alone and no partners, so a rule from
// another org's CA renders nothing here.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "render/dadaze/yaml.h"

namespace korvel::core {

struct Core;

// One firewall rule as the render gives it.
struct RenderedRule {
  boost::json::value port;  // as rendered: a number or a text such as "any"; null when none
  std::string proto;
  std::vector<std::string> groups;  // source tags
  std::string host;
  std::string local_cidr;
  std::string partner;  // the source CA's fingerprint when it isn't the org's own

  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"groups", "host", "local_cidr",
                                                                  "partner"};
  bool operator==(const RenderedRule&) const = default;
};
BOOST_DESCRIBE_STRUCT(RenderedRule, (), (port, proto, groups, host, local_cidr, partner))

// One reservation with the firewall of the device that claims it.
struct ReservationRender {
  std::string hostname;
  IPAddr v4;
  std::string state;                  // "open" or "claimed"
  std::string zone;                   // the reservation's, or the claiming device's
  std::vector<std::string> groups;    // likewise
  std::vector<std::string> profiles;  // likewise
  std::vector<RenderedRule> inbound;
  std::vector<RenderedRule> outbound;  // always the one rule any/any/any
};
BOOST_DESCRIBE_STRUCT(ReservationRender, (),
                      (hostname, v4, state, zone, groups, profiles, inbound, outbound))

// The answer of ReservationRenders.
struct ReservationRenderSet {
  std::optional<IPPrefix> v4_prefix;                   // the org's IPv4 range
  std::vector<ReservationRender> reservations;         // in address order
  std::map<std::string, std::vector<IPAddr>> members;  // tag -> ascending, no repeats
};
BOOST_DESCRIBE_STRUCT(ReservationRenderSet, (), (v4_prefix, reservations, members))

// reservation render: every reservation's firewall and every tag's IPv4
// members (reservations and active or dormant devices that claim none).
Result<ReservationRenderSet> ReservationRenders(Core& c, const Context& ctx, const OrgID& org);

// The rendered rule values (ordered maps) as records, in order: "port" as
// it is, "proto", "host" and "local_cidr" when texts, "ca_sha" as partner
// unless empty or "own", "groups" when a list of texts. Anything else fails
// ("a rendered rule of type %T", "rendered groups of type %T", "a rendered
// group of type %T").
Result<std::vector<RenderedRule>> renderedRules(const render::dadaze::List& values);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::ReservationRenderSet);
KORVEL_JSON_EXTERN(Marshal, korvel::core::ReservationRenderSet);
KORVEL_JSON_EXTERN(Marshal, korvel::core::ReservationRender);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::RenderedRule>);
