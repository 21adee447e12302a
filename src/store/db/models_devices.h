// The devices table's row as the generated queries read it whole: one field
// per column in column order, named after the column, nullable columns as
// std::optional. Also the interval value of its dormant_after column. Plain
// values; safe to share read-only between threads.
#pragma once

#include <fmt/format.h>

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/value.h"

namespace korvel::store::db {

// A PostgreSQL interval as the server keeps it: months, days and
// microseconds are separate because a month or a day has no fixed length.
struct Interval {
  int64_t microseconds = 0;
  int32_t days = 0;
  int32_t months = 0;
  bool operator==(const Interval&) const = default;
};
BOOST_DESCRIBE_STRUCT(Interval, (), (microseconds, days, months))

// One enrolled machine of an org.
struct Device {
  std::string id;
  std::string org_id;
  std::string kid;
  std::string kind;
  std::string name;
  std::string hostname;
  std::string status;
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

namespace korvel::store {

// interval: sent as text the server parses, read in its binary form
// (8-byte microseconds, 4-byte days, 4-byte months, big-endian).
template <>
struct PgCodec<db::Interval> {
  static constexpr uint32_t kIntervalOid = 1186;
  static void Encode(const db::Interval& v, Param& p) {
    p.SetText(fmt::format("{} months {} days {} microseconds", v.months, v.days, v.microseconds));
  }
  static Status Decode(const Field& f, db::Interval* out) {
    if (f.null || f.type != kIntervalOid) return detail::Mismatch(f, "interval");
    if (f.data.size() != 16) return Fail("cannot scan a short interval field");
    auto be = [&](size_t at, size_t n) {
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(f.data[at + i]);
      return v;
    };
    out->microseconds = static_cast<int64_t>(be(0, 8));
    out->days = static_cast<int32_t>(static_cast<uint32_t>(be(8, 4)));
    out->months = static_cast<int32_t>(static_cast<uint32_t>(be(12, 4)));
    return Ok();
  }
};

}  // namespace korvel::store
