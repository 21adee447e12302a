// NAT resources: one host on a site's LAN made reachable from the overlay
// through the site's gateways. An IPv6 resource (family "v6") is the site's
// NAT64 /96 plus the host's IPv4 address and owns one DNS name, internal or
// gated, never public; an IPv4 1:1 resource (family "v4") takes a host of
// the site's IPv4 NAT slice and has no name. Every write runs through
// policyTx; gated names are published only after the commit.
//
// Concurrency is the database's: nat_ip unique per org, one IPv6 row per
// (org, site, lan_ip), the names key. Functions keep no state.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "core/service/errors.h"

namespace korvel::store {
class Tx;
}
namespace korvel::store::db {
struct NatMapping;
struct Site;
}  // namespace korvel::store::db

namespace korvel::core {

struct Core;

// The HTTPS front the gateways run for an IPv6 resource: the LAN port it
// forwards to and the scheme it speaks there.
struct HTTPSFront {
  int64_t lan_port = 0;
  std::string upstream;  // "http" or "https"
  bool operator==(const HTTPSFront&) const = default;
};
BOOST_DESCRIBE_STRUCT(HTTPSFront, (), (lan_port, upstream))

// The request of AddNat and AddNat64, also their audit detail as received.
struct AddNatReq {
  OrgID org;
  std::string site;  // id or slug
  IPAddr lan_ip;
  std::optional<IPAddr> nat_ip;  // IPv4 only
  std::optional<std::vector<int64_t>> ports;
  std::string zone;  // empty: the setting default_nat_zone
  std::vector<std::string> profiles;
  std::string name;  // IPv6: the DNS label
  std::optional<HTTPSFront> https;
  std::string state;  // IPv6: "internal" (default) or "gated"
  std::string icon;
  std::string Actor;  // not serialised

  static constexpr std::array<std::string_view, 8> kJsonOmitEmpty{
      "nat_ip", "ports", "zone", "profiles", "name", "https", "state", "icon"};
};
BOOST_DESCRIBE_STRUCT(AddNatReq, (),
                      (org, site, lan_ip, nat_ip, ports, zone, profiles, name, https, state, icon))

// The answer of "nat add".
struct AddNatResult {
  std::string nat;  // the resource id
  std::string family;
  std::string nat_ip;
  std::string name;
  std::string warning;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"name", "warning"};
};
BOOST_DESCRIBE_STRUCT(AddNatResult, (), (nat, family, nat_ip, name, warning))

// The request of SetNat, also its audit detail: a change not given is
// absent; a given empty icon clears the icon, a given empty profile list
// the profiles, a given absent port list (null inside) the ports.
struct SetNatReq {
  OrgID org;
  std::string id;
  std::optional<std::string> name;
  std::optional<std::optional<std::vector<int64_t>>> ports;
  std::optional<std::string> zone;
  std::optional<std::vector<std::string>> profiles;
  std::optional<HTTPSFront> https;
  bool no_https = false;
  std::optional<std::string> icon;
  std::string Actor;  // not serialised

  static constexpr std::array<std::string_view, 7> kJsonOmitEmpty{
      "name", "ports", "zone", "profiles", "https", "no_https", "icon"};
};
BOOST_DESCRIBE_STRUCT(SetNatReq, (), (org, id, name, ports, zone, profiles, https, no_https, icon))

// One resource of ListNat.
struct NatInfo {
  std::string id;
  std::string family;
  std::string nat_ip;
  std::string lan_ip;
  std::optional<std::string> name;  // null when none
  std::string site;                 // the slug; empty when the site is gone
  std::string site_id;
  std::optional<json::RawJson> ports;
  std::string zone;
  std::vector<std::string> profiles;
  std::optional<json::RawJson> https;
  std::optional<std::string> icon;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"ports", "https", "icon"};
};
BOOST_DESCRIBE_STRUCT(NatInfo, (),
                      (id, family, nat_ip, lan_ip, name, site, site_id, ports, zone, profiles,
                       https, icon))

// Adds an IPv4 1:1 resource ("nat.add"): the given NAT IP when it is a host
// of the slice, else the slice's free host ending in .0, else its first
// free host. The id and the NAT IP.
struct AddedNat {
  std::string id;
  IPAddr nat_ip;
};
Result<AddedNat> AddNat(Core& c, const Context& ctx, const AddNatReq& req);

// Adds an IPv6 resource with its name ("nat.add"). A failure after the
// commit (publishing a gated name) comes back with the result: the resource
// stays.
Answered<AddNatResult> AddNat64(Core& c, const Context& ctx, const AddNatReq& req);

// Changes a resource's name, ports, zone, profiles, HTTPS front or icon
// ("nat.set"). An IPv6 resource's name is renamed only while internal.
Status SetNat(Core& c, const Context& ctx, const SetNatReq& req);

// Removes a resource and its names ("nat.remove"); after the commit every
// published name is withdrawn, and the joined failures are returned (the
// removal stays).
Status RemoveNat(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                 std::string_view actor);

// The org's resources by site id, then address; reads only.
Result<std::vector<NatInfo>> ListNat(Core& c, const Context& ctx, const OrgID& org);

// --- the shared checks (the icon's is natIcon of core/org/netcheck.h) -----

// No front passes; else the port 1 to 65535 and the scheme http or https.
Status checkHTTPSFront(const std::optional<HTTPSFront>& front);

// The ports as a JSON array only when a list was given, the zone, and the
// profiles (an absent list is an empty one).
struct NatAttrs {
  std::optional<json::RawJson> ports;
  std::string zone;
  std::vector<std::string> profiles;
};
NatAttrs natAttrs(const std::optional<std::vector<int64_t>>& ports, std::string_view zone,
                  const std::optional<std::vector<std::string>>& profiles);

// Fails wrapping kErrConflict when a resource of the site and family maps
// the same LAN address already.
Status lanFree(const Context& ctx, store::Tx& tx, std::string_view family, const IPAddr& lan,
               const store::db::Site& site);

// Inside SetNat's transaction: moves an IPv6 resource's internal name to the
// new (lower-cased) label.
Status renameNATName(const Context& ctx, store::Tx& tx, std::string_view label,
                     const store::db::NatMapping& row);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::AddNatReq);
KORVEL_JSON_EXTERN(Marshal, korvel::core::AddNatResult);
KORVEL_JSON_EXTERN(Marshal, korvel::core::HTTPSFront);
KORVEL_JSON_EXTERN(Marshal, korvel::core::SetNatReq);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::NatInfo>);
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::core::NatInfo>);
KORVEL_JSON_EXTERN(Marshal, korvel::core::NatInfo);
