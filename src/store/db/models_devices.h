// The devices table's row as the queries read it whole: one field
// per column in column order, named after the column, nullable columns as
// std::optional (dormant_after is a store::Interval; kind and status are
// the enums of base/device_state.h, read and written as their stored texts).
// Plain values; safe to share read-only between threads.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/device_state.h"
#include "base/encoding.h"
#include "base/ids_json.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/value.h"

namespace korvel::store::db {

// One enrolled machine of an org.
struct Device {
  std::string id;
  OrgID org_id;
  std::string kid;
  DeviceKind kind{};
  std::string name;
  std::string hostname;
  DeviceStatus status{};
  std::vector<std::string> groups;
  std::string zone;
  std::string posture;
  std::vector<std::string> profiles;
  IPAddr v6_addr;
  std::optional<IPAddr> v4_addr;
  Bytes host_pub;
  std::optional<Bytes> host_pub_next;
  bool allow_rekey = false;
  std::vector<std::string> caps;
  json::RawJson agent;
  json::RawJson health;
  bool tls_serving = false;
  std::optional<Time> last_seen;
  std::optional<json::RawJson> last_claim;
  Time status_at{};
  std::optional<Interval> dormant_after;
  std::optional<std::string> site_id;
  std::optional<std::string> ring;
  std::optional<Bytes> join_code;
  Time created_at{};
  Time updated_at{};
  std::string transport;
  bool handoff_ready = false;
  std::optional<json::RawJson> have;
  std::optional<Time> edge_live_since;
  std::optional<IPAddr> seen_from;
  std::optional<Time> seen_from_at;

  bool operator==(const Device&) const = default;
};
BOOST_DESCRIBE_STRUCT(Device, (),
                      (id, org_id, kid, kind, name, hostname, status, groups, zone, posture,
                       profiles, v6_addr, v4_addr, host_pub, host_pub_next, allow_rekey, caps,
                       agent, health, tls_serving, last_seen, last_claim, status_at, dormant_after,
                       site_id, ring, join_code, created_at, updated_at, transport, handoff_ready,
                       have, edge_live_since, seen_from, seen_from_at))

}  // namespace korvel::store::db

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::store::db::Device>);
KORVEL_JSON_EXTERN(Marshal, korvel::store::db::Device);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::Device>);
