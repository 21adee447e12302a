// The policy diff: for every migrating device, the access its predecessor
// rules give against the access the new system's reservation render gives,
// with the zone and reservation checks, the extra reservations and the
// cutover probe. Pure.
#pragma once

#include <boost/describe.hpp>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/ip.h"
#include "base/json.h"
#include "v0read/parity.h"

namespace korvel::v0read {

// A set of ports: sorted inclusive ranges, none overlapping or touching;
// 1-65535 alone reads "any".
class Ports {
 public:
  void Add(int lo, int hi);
  Ports Minus(const Ports& o) const;
  bool Empty() const { return r_.empty(); }
  bool Contains(int port) const;
  std::string String() const;

 private:
  std::vector<std::pair<int, int>> r_;
};

struct Tuple;

// Per direction, peer and protocol, the ports granted.
class Access {
 public:
  // Protocol "any" or "" grants tcp, udp and icmp; icmp always every port.
  void Grant(const std::string& dir, const std::vector<std::string>& peers, std::string_view proto,
             int lo, int hi);
  // What this grants beyond o, sorted by direction, peer, protocol.
  std::vector<Tuple> Minus(const Access& o) const;
  // The peers granted the port for the direction and protocol.
  std::vector<std::string> PeersOn(std::string_view dir, std::string_view proto, int port) const;

 private:
  std::map<std::tuple<std::string, std::string, std::string>, Ports> m_;
};

// One line of a difference.
struct Tuple {
  std::string direction, peer, proto, ports;
  bool operator==(const Tuple&) const = default;
};
BOOST_DESCRIBE_STRUCT(Tuple, (), (direction, peer, proto, ports))

struct DeviceDiff {
  std::string v4, hostname, v0_zone, want_zone, korvel_zone;
  std::string reservation;  // "missing", "open", "claimed" or "other-hostname"
  bool zone_ok = false;
  std::vector<Tuple> v0_only, korvel_only;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"korvel_zone"};
  // No difference of zone, reservation or access.
  bool Clean() const;
};
BOOST_DESCRIBE_STRUCT(DeviceDiff, (),
                      (v4, hostname, v0_zone, want_zone, korvel_zone, reservation, zone_ok, v0_only,
                       korvel_only))

struct Probe {
  std::string hostname;
  IPAddr v4;  // the zero address: no probe given
  int port = 0;
};

struct ProbeResult {
  std::string hostname, v4;
  std::string reservation;  // ... or "gone" when no probe was given
  std::vector<Tuple> expected, missing;
};
BOOST_DESCRIBE_STRUCT(ProbeResult, (), (hostname, v4, reservation, expected, missing))

// One org firewall rule as the after-window check reads it.
struct ProbeRuleRow {
  std::string id;
  std::vector<std::string> from_groups, to_groups;
};

struct PolicyDiff {
  bool clean = false;
  std::vector<DeviceDiff> devices;
  std::vector<std::string> extra_reservations;
  ProbeResult probe;
  std::vector<std::string> probe_leftover;
  int64_t unexpected = 0;
  std::optional<struct InfraParity> infra;  // set by the caller
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"infra"};

  // After the window: every rule still tied to the probe is a leftover.
  void AfterWindow(const std::vector<ProbeRuleRow>& rows);
};
BOOST_DESCRIBE_STRUCT(PolicyDiff, (),
                      (clean, devices, extra_reservations, probe, probe_leftover, unexpected,
                       infra))

// What every other migrating device of a zone reaches under the
// predecessor's rules, for a cutover script to test.
struct ReachTarget {
  std::string addr;
  int64_t port = 0;
  std::string name;  // resource-<n>
  bool operator==(const ReachTarget&) const = default;
};
BOOST_DESCRIBE_STRUCT(ReachTarget, (), (addr, port, name))

struct ReachMap {
  std::string format;
  std::map<std::string, std::string> devices;  // address -> zone
  std::map<std::string, std::vector<ReachTarget>> zones;
};
BOOST_DESCRIBE_STRUCT(ReachMap, (), (format, devices, zones))

}  // namespace korvel::v0read

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::v0read::DeviceDiff);
KORVEL_JSON_EXTERN(Marshal, korvel::v0read::ReachMap);
KORVEL_JSON_EXTERN(Marshal, korvel::v0read::PolicyDiff);
