// The stable, versioned JSON shape ("korvel.device.v1") in which the admin
// API answers device list and show for scripts: which members appear, how
// absent values are written, and that times are in UTC. Plain values and a
// pure function; safe from any thread.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace korvel::devicejson {

inline constexpr std::string_view kSchema = "korvel.device.v1";

// What the admin API takes from one row of the devices table.
struct DeviceRow {
  std::string id;
  std::string name;
  std::string hostname;
  std::string kind;
  std::string status;
  std::string zone;
  Time status_at{};
  std::optional<std::vector<std::string>> groups;  // its tags
  std::optional<std::vector<std::string>> profiles;
  std::optional<std::vector<std::string>> shares;  // share names, without their group prefix
  std::optional<std::string> site_id;
  std::string v6_addr;   // empty when it has none
  std::string v4_addr;   // empty when it has none
  json::RawJson agent;   // the agent record it last reported
  json::RawJson health;  // the health record it last reported
  std::optional<Time> last_seen;
};

// The public record; every member is always written.
struct Device {
  std::string id;
  std::string name;
  std::string hostname;
  std::string kind;
  std::string status;
  Time status_at{};
  std::string zone;
  std::vector<std::string> groups;
  std::vector<std::string> profiles;
  std::vector<std::string> shares;
  std::string site_id;
  std::string v6_addr;
  std::string v4_addr;
  std::string os;
  std::string arch;
  std::string agent_version;
  std::string dadaze_version;
  bool tunnel_up = false;
  Time last_seen{};  // year 1 when the device never checked in
  bool operator==(const Device&) const = default;
};
BOOST_DESCRIBE_STRUCT(Device, (),
                      (id, name, hostname, kind, status, status_at, zone, groups, profiles, shares,
                       site_id, v6_addr, v4_addr, os, arch, agent_version, dadaze_version,
                       tunnel_up, last_seen))

struct List {
  std::string schema;
  std::vector<Device> devices;
  bool operator==(const List&) const = default;
};
BOOST_DESCRIBE_STRUCT(List, (), (schema, devices))

struct One {
  std::string schema;
  Device device;
  bool operator==(const One&) const = default;
};
BOOST_DESCRIBE_STRUCT(One, (), (schema, device))

// The time a device that never checked in shows: 0001-01-01T00:00:00Z.
Time ZeroTime();

// The public record of a row. Never fails: an empty or unreadable agent or
// health record leaves the members it did not reach empty.
Device FromRow(const DeviceRow& row);

}  // namespace korvel::devicejson

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::devicejson::List);
KORVEL_JSON_EXTERN(Marshal, korvel::devicejson::One);
