// The render model: plain inputs one render reads. The device render fills
// them afresh for each render; the builders never change them. Lists keep
// the order in which they were filled, and the configuration follows it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/device_state.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "render/dadaze/ports.h"
#include "render/profile/paths.h"

namespace korvel::render::dadaze {

using profile::PKIPaths;

struct OrgCA {
  std::string SHA;  // the CA's fingerprint
  std::string State;
  std::string PEM;
};

struct Lighthouse {
  IPAddr VPNAddr;
  std::optional<IPAddr> Alt;          // its IPv4 overlay address
  std::vector<std::string> Underlay;  // "host:port"
  bool Federation = false;
};

// One CA of another org that this org's devices may meet.
struct Partner {
  std::string Org;
  std::string CASHA;
  std::string PEM;
  IPPrefix Network;  // the only addresses its peers may hold here
};

// One inbound firewall rule before rendering.
struct Rule {
  std::string ID;
  PortValue Port;  // a port or range, "any", or "profiles"
  std::string Proto;
  std::string FromCA;  // "own", or a partner CA's fingerprint
  std::vector<std::string> FromGroups;
  std::vector<std::string> ToZones;
  std::vector<std::string> ToGroups;
  std::vector<std::string> ToDevices;
  std::vector<std::string> ToKinds;
  std::string LocalCIDR;
  std::string Source;  // "zone:profiles", "zone:ping", ...
};

struct Zone {
  bool TakesProfiles = false;
  bool Ping = false;
  bool TechsOnly = false;
  bool Shareable = false;
};

struct NATRoute {
  IPPrefix Slice;
  std::vector<IPAddr> Via;
};

struct Org {
  std::string ID;
  std::vector<IPPrefix> Networks;
  std::vector<OrgCA> CAs;
  std::vector<Lighthouse> Lighthouses;
  std::vector<IPAddr> Relays;
  std::vector<std::string> Blocklist;
  std::vector<Partner> Partners;
  std::vector<Rule> Rules;
  PortCatalog Catalog;  // port profiles by name
  std::vector<NATRoute> NATRoutes;
  std::map<std::string, Zone, std::less<>> Zones;
};

struct NATTarget {
  IPAddr Addr;
  std::string Zone;
  std::vector<std::string> Profiles;
};

struct EgressRoute {
  IPPrefix Prefix;
  std::vector<IPAddr> Via;
};

struct EgressExit {
  IPPrefix Prefix;
  bool OrgWide = false;
  std::vector<std::string> Groups;
  std::vector<IPPrefix> Sources;
};

struct Device {
  std::string ID;
  DeviceKind Kind{};
  std::string Platform;
  std::vector<std::string> Groups;
  std::string Zone;
  std::vector<std::string> Profiles;
  std::vector<std::string> Caps;
  std::vector<Partner> Grants;
  std::vector<Lighthouse> PartnerLighthouses;
  int64_t LighthouseInterval = 0;
  int64_t ListenPort = 0;
  std::vector<std::string> AdvertiseAddrs;
  std::optional<PKIPaths> PKI;
  std::optional<PKIPaths> ReportedPKI;
  std::string TunDev;
  std::vector<NATTarget> NATTargets;
  std::vector<EgressRoute> EgressRoutes;
  std::vector<EgressExit> EgressExits;
  bool Instance = false;
  Time DiagUntil{};  // zero: unset
};

struct Options {
  // Judges one partner CA before it is trusted; an error refuses it.
  std::function<Status(const Partner&)> Admit;
};

// The capability that keeps partner peers to their peer networks.
inline constexpr std::string_view kCapPeerNetworks = "fork.peer_networks";

}  // namespace korvel::render::dadaze
