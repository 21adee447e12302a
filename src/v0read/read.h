// The predecessor read file: one JSON document describing one org of the
// predecessor as it stood right after its backup. Parse refuses a file
// that breaks any rule, whole; nothing is repaired or defaulted. A parsed
// Read is never changed; its accessors only read it. Pure and thread-safe.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/device_state.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"

namespace korvel::v0read {

inline constexpr std::string_view kFormatV1 = "korvel-v0-read/1";
inline constexpr std::string_view kFormatV2 = "korvel-v0-read/2";

// A port: "any", a single port (lo == hi) or an inclusive range lo-hi.
struct Port {
  bool any = false;
  int lo = 0, hi = 0;
  bool operator==(const Port&) const = default;
};
// The string form: "any" or "lo-hi"; a bare failure text.
Result<Port> ParsePort(std::string_view s);
// Bare failure texts (the caller prefixes them), quoting a refused value as
// the file writes it.
Status JsonRead(const boost::json::value& v, Port& p, const json::AsWritten& written);
// "any" as a string, a single port as a bare number, a range as "lo-hi".
void JsonWrite(json::Writer& w, const Port& p);

struct Profile {
  std::vector<Port> ports;
};
BOOST_DESCRIBE_STRUCT(Profile, (), (ports))

struct RoleGroups {
  std::string client, techs, external;
};
BOOST_DESCRIBE_STRUCT(RoleGroups, (), (client, techs, external))

struct Org {
  std::string v4_prefix, client_tz, default_zone;
  std::vector<std::string> zones, resource_zones;
  RoleGroups groups;
  std::map<std::string, Profile> profiles;
  std::vector<json::RawJson> lighthouses, infra, sites, nat, egress, external_inbound;
  IPPrefix prefix;  // the parsed v4_prefix
};
BOOST_DESCRIBE_STRUCT(Org, (),
                      (v4_prefix, client_tz, default_zone, zones, resource_zones, groups, profiles,
                       lighthouses, infra, sites, nat, egress, external_inbound))

struct ResourcePort {
  int64_t port = 0;
  std::string proto;
};
BOOST_DESCRIBE_STRUCT(ResourcePort, (), (port, proto))

struct Rule {
  Port port;
  std::string proto, host, group;
  std::vector<std::string> groups;
  std::string cidr, local_cidr;
  static constexpr std::array<std::string_view, 5> kJsonOmitEmpty{"host", "group", "groups", "cidr",
                                                                  "local_cidr"};
};
BOOST_DESCRIBE_STRUCT(Rule, (), (port, proto, host, group, groups, cidr, local_cidr))

struct Datto {
  bool present = false;
};
BOOST_DESCRIBE_STRUCT(Datto, (), (present))

struct Firewall {
  std::vector<Rule> inbound, outbound;
};
BOOST_DESCRIBE_STRUCT(Firewall, (), (inbound, outbound))

struct Device {
  std::string v4, name, hostname, role, status, zone, posture;
  std::vector<std::string> groups, cert_groups, profiles;
  std::vector<ResourcePort> resource_ports;
  std::optional<std::string> last_seen;
  std::string online_pattern, os, agent_version, identity_backend;
  Datto datto;
  Firewall firewall;
  std::string served_config_sha256;
  IPAddr addr;           // the parsed v4
  DeviceStatus state{};  // the parsed status: active, dormant, revoked or decommissioned
};
BOOST_DESCRIBE_STRUCT(Device, (),
                      (v4, name, hostname, role, status, zone, posture, groups, cert_groups,
                       profiles, resource_ports, last_seen, online_pattern, os, agent_version,
                       identity_backend, datto, firewall, served_config_sha256))

struct Counts {
  std::map<std::string, int64_t> by_status;
  std::vector<std::string> duplicate_hostnames;
};
BOOST_DESCRIBE_STRUCT(Counts, (), (by_status, duplicate_hostnames))

struct InfraRow {
  std::string name;
  DeviceKind role{};  // read as a device kind; the read keeps a gateway, relay or lighthouse
  std::string v4, site, host;  // host empty in format 1
};
BOOST_DESCRIBE_STRUCT(InfraRow, (), (name, role, v4, site, host))

struct SiteRow {
  std::string name;
  std::vector<std::string> lan_cidrs;
  std::optional<std::string> nat_slice;  // format 2; null: no NAT slice
  std::string lan_iface;                 // format 2
};
BOOST_DESCRIBE_STRUCT(SiteRow, (), (name, lan_cidrs, nat_slice, lan_iface))

struct NATRow {
  std::string nat_v4, site, zone, target;
  std::optional<std::vector<std::string>> profiles;  // format 2, never null there
};
BOOST_DESCRIBE_STRUCT(NATRow, (), (nat_v4, site, zone, target, profiles))

struct EgressRow {
  std::string name;
  std::vector<std::string> cidrs;
  std::string status;
  std::vector<std::string> anchor_sites;
  json::RawJson via;
  std::vector<std::string> device_scope;
};
BOOST_DESCRIBE_STRUCT(EgressRow, (), (name, cidrs, status, anchor_sites, via, device_scope))

// The org's infrastructure rows, in file order, texts as written.
struct Infra {
  std::vector<InfraRow> rows;
  std::vector<SiteRow> sites;
  std::vector<NATRow> nat;
  std::vector<EgressRow> egress;
};

struct InfraParity;
struct InfraState;
struct PolicyDiff;
struct Probe;
struct ReachMap;
class Access;
}  // namespace korvel::v0read
namespace korvel::core {
struct ReservationRenderSet;
}
namespace korvel::v0read {

class Read {
 public:
  std::string format, reader_version, org_slug, read_at, backup_tag;
  struct Org org;
  std::vector<Device> devices;
  struct Counts counts;

  // Who holds the address in the file ("a lighthouse's or an infra row's",
  // "a v0 device's (<hostname>)"), or "" for nobody.
  std::string Taken(IPAddr a) const;
  // The devices that move: status "active" or "dormant", in file order.
  std::vector<Device> Migrating() const;
  // The device's cert_groups without the three role group names.
  std::vector<std::string> Tags(const Device& d) const;
  // The device's zone in this system ("" outside the zone map).
  std::string Zone(const Device& d) const;
  // What stops a stand-up; empty when nothing does.
  std::vector<std::string> Stops() const;
  // A copy of the parsed infrastructure rows.
  struct Infra Infra() const {
    return infra_;
  }
  // The predecessor's infrastructure against the new org's.
  struct InfraParity InfraParity(const InfraState& org) const;
  // Each migrating device's predecessor access against its reservation's.
  Result<PolicyDiff> Diff(const core::ReservationRenderSet& renders, const Probe& probe) const;
  // The endpoints each zone's other migrating devices reach under v0.
  Result<ReachMap> Reach() const;

 private:
  friend Result<Read> Parse(std::string_view content);
  friend class Checker;
  std::vector<std::string> Members(std::string_view group) const;
  Result<std::vector<std::string>> V0Peers(const Rule& r) const;
  Status V0Access(const Device& d, Access* out) const;
  std::map<IPAddr, std::string> taken_;
  struct Infra infra_;
};
BOOST_DESCRIBE_STRUCT(Read, (),
                      (format, reader_version, org_slug, read_at, backup_tag, org, devices, counts))

// The predecessor zone's zone in this system, or "" outside the map.
std::string MapZone(std::string_view v0zone);

// Reads the file content; every failure reads "v0 read: ...".
Result<Read> Parse(std::string_view content);

}  // namespace korvel::v0read

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::v0read::Port);
KORVEL_JSON_EXTERN(Marshal, korvel::v0read::Read);
