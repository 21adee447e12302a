// The predecessor-compatible configuration of one machine of an imported
// org, with the egress rules and routes of its policy. Every constant comes
// from the "v0compat" profile. Pure functions (but for ResolvePlatform's
// warning).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "render/dadaze/ports.h"
#include "render/dadaze/yaml.h"
#include "render/profile/v0compat.h"

namespace korvel::render::dadaze {

using profile::EgressEntry;
using profile::V0Policy;
using profile::V0Profile;

// An opening for the org's external devices.
struct V0ExternalSpec {
  PortValue Port;
  std::string Proto;  // empty: any
};

// A gateway's NAT address with the zone and profiles of the host behind it.
struct V0NATZoneRule {
  std::string NATIP;
  std::string Zone;
  std::vector<std::string> Profiles;
};

// One device's part of a compatibility render.
struct V0Request {
  std::string CIDR;  // the org's overlay network
  std::string Role;
  std::vector<V0ExternalSpec> ExternalInbound;
  std::vector<std::string> Blocklist;
  std::string NATSlice;
  std::vector<V0NATZoneRule> NATZoneRules;
  std::string Zone;
  std::vector<std::string> Profiles;
  PortCatalog ProfileCatalog;
  std::vector<std::string> Relays;
  std::vector<std::string> AdvertiseAddrs;
  std::optional<int64_t> ListenPort;
  std::optional<bool> AmRelay;
  std::string DeviceIP;
  std::string Platform;
};

Result<M> BuildV0(const V0Profile& p, const V0Policy& pol, const V0Request& req);

// The address n positions after a, in a's family; an error past the
// family's last address (it never wraps).
Result<IPAddr> AddrAdd(IPAddr a, uint64_t n);
// "('a', 'b')"; "()" for none.
std::string PyTuple(const std::vector<std::string>& l);
// Whether s is among l.
bool Listed(const std::vector<std::string>& l, std::string_view s);

// An address as its host prefix (an IPv6 zone dropped), or a prefix written
// by its network address.
Result<IPPrefix> ParseNetworkStrict(std::string_view s);
// The canonical text of an IPv4 destination of at least the profile's floor.
std::optional<std::string> EgressCIDROK(const V0Profile& p, std::string_view s);
// Gateway rules of the egress entries anchored at the site of natSlice.
List EgressGatewayRules(const V0Profile& p, const V0Policy& pol, std::string_view natSlice);
// Endpoint routes of the active egress entries that apply to deviceIP.
List EgressRoutesForDevice(const V0Profile& p, const V0Policy& pol, std::string_view deviceIP);
// Whether an active entry names deviceIP in its scope.
bool EgressScopedFor(const V0Profile& p, const V0Policy& pol, std::string_view deviceIP);

}  // namespace korvel::render::dadaze
