/*
 * Vets edge data field by field and turns the first value outside its limits into an error that
 * quotes that value. The host check goes through role, addresses and limits, then walks the
 * instances. PublicV4 and PublicV6 judge the address texts, and CheckRuntime judges an instance's
 * restart and exit data. Nothing here changes a report or keeps state between calls, apart from a
 * constant address prefix; DropEdge alone modifies its argument.
 */
#include "protocol/edge_report.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/device_state.h"
#include "base/gotext.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "protocol/documents.h"

namespace korvel::protocol {
namespace {

// 2^53, or 9007199254740992, is the end of the range in which a double holds every integer
// exactly. The limit is inclusive: 2^53 passes and 2^53 + 1 fails.
constexpr int64_t kMaxSafeInt = int64_t{1} << 53;
constexpr int64_t kMaxInstances = 1024;

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set)
    if (v == s) return true;
  return false;
}

// Not unspecified, loopback, multicast (link-local multicast included),
// private or link-local unicast.
bool Public(const IPAddr& a) {
  return !a.IsUnspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsPrivate() &&
         !a.IsLinkLocalUnicast();
}

bool PublicV4(std::string_view text) {
  Result<IPAddr> a = IPAddr::Parse(text);
  if (!a || !a->Is4() || !Public(*a)) return false;
  static const IPPrefix kShared = *IPPrefix::Parse("100.64.0.0/10");
  return !kShared.Contains(*a);
}

// IPAddr::Parse refuses zones, so a text with one fails here too.
bool PublicV6(std::string_view text) {
  Result<IPAddr> a = IPAddr::Parse(text);
  return a && a->Is6() && !a->Is4In6() && Public(*a);
}

Status CheckRuntime(const EdgeInstanceInfo& in) {
  if (in.restart_seq < 0 || in.restart_seq > kMaxSafeInt)
    return Fail(fmt::format("restart_seq {}", in.restart_seq));
  // Empty means no restart is recorded. The match is exact, so "Ok" fails where "ok" passes.
  if (!in.restart_result.empty() &&
      !OneOf(in.restart_result,
             {"baseline", "ok", "not-listening", "failed", "superseded", "unknown", "pending"}))
    return Fail(fmt::format("restart_result {}", Quote(in.restart_result)));
  // The rule runs one way: a sequence number or a time needs a result, but a result may stand
  // alone.
  if ((in.restart_seq != 0 || !in.restart_at.empty()) && in.restart_result.empty())
    return Fail("a restart record without a result");
  for (const std::string* t : {&in.restart_at, &in.started_at})
    if (!t->empty() && !ParseRFC3339(*t)) return Fail(fmt::format("time {}", Quote(*t)));
  // The members are compared as wider integers, so 2147483648 is caught here rather than wrapped.
  // An exit may be negative, a restart count may not.
  if (in.restarts < 0 || in.restarts > INT32_MAX || in.exit < INT32_MIN || in.exit > INT32_MAX)
    return Fail("restarts or exit out of range");
  return Ok();
}

}  // namespace

Status Check(const EdgeHostReport& r) {
  // The host runs the lighthouses or the relays: its role is one of those kinds.
  const std::optional<DeviceKind> kind = FindEnum<DeviceKind>(r.role);
  // A role that names no kind leaves the optional empty, which equals neither value, so this one
  // test refuses unknown text and the other kinds alike.
  if (kind != DeviceKind::kLighthouse && kind != DeviceKind::kRelay)
    return Fail(fmt::format("edge_host.role {}", Quote(r.role)));
  if (!r.public_v4.empty() && !PublicV4(r.public_v4))
    return Fail(fmt::format("edge_host.public_v4 {}", Quote(r.public_v4)));
  // Either address may be missing, but not both. A faulty IPv4 text has already failed above, even
  // when an IPv6 address is present.
  if (r.public_v4.empty() && r.public_v6.empty())
    return Fail("edge_host: no declared public address");
  if (!r.public_v6.empty() && !PublicV6(r.public_v6))
    return Fail(fmt::format("edge_host.public_v6 {}", Quote(r.public_v6)));
  // Three comparisons bound both ends, because port_lo <= port_hi caps the low port and lifts the
  // high one. A range of one port, such as 65535-65535, passes.
  if (r.port_lo < 1024 || r.port_hi > 65535 || r.port_hi < r.port_lo)
    return Fail(fmt::format("edge_host: port range {}-{}", r.port_lo, r.port_hi));
  if (r.cap < 0 || r.cap > 1024) return Fail(fmt::format("edge_host.cap {}", r.cap));
  if (r.mem_pct < 0 || r.mem_pct > 100) return Fail(fmt::format("edge_host.mem_pct {}", r.mem_pct));
  // Counted before the loop, so an oversized list costs no work per instance.
  if (static_cast<int64_t>(r.instances.size()) > kMaxInstances)
    return Fail(fmt::format("edge_host: at most {} instances", kMaxInstances));
  for (const EdgeInstanceInfo& in : r.instances) {
    if (!OneOf(in.state, {"running", "stopped", "failed"}))
      return Fail(
          fmt::format("edge_host: instance {} state {}", Quote(in.placement), Quote(in.state)));
    if (!in.image.empty() && !ValidImageDigest(in.image))
      return Fail(fmt::format("edge_host: instance {} image", Quote(in.placement)));
    // The inner message gains the placement: "restart_seq -1" becomes edge_host: instance "plc_1":
    // restart_seq -1. The inner error is handed on along with the new text.
    if (Status st = CheckRuntime(in); !st)
      return Fail(Error::Wrapped(
          fmt::format("edge_host: instance {}: {}", Quote(in.placement), st.error().text()),
          st.error()));
  }
  return Ok();
}

Status Check(const EdgeInstanceCounters& c) {
  if (c.state < 0 || c.state > 4) return Fail(fmt::format("edge: state {} out of range", c.state));
  // The array order decides which fault is reported when several counters are bad. A new counter
  // has to be added here, or it goes unchecked.
  const std::array<int64_t, 15> counters = {c.hosts_main,
                                            c.hosts_pending,
                                            c.handshakes_initiated,
                                            c.handshakes_timed_out,
                                            c.handshakes_scope_dropped,
                                            c.dropped_no_rule,
                                            c.dropped_local_addr,
                                            c.dropped_remote_addr,
                                            c.conntrack,
                                            c.tun_rx,
                                            c.tun_tx,
                                            c.goroutines,
                                            c.fds,
                                            c.mem_bytes,
                                            c.started_at};
  for (int64_t v : counters)
    if (v < 0 || v > kMaxSafeInt) return Fail(fmt::format("edge: a counter {} out of range", v));
  return Ok();
}

void DropEdge(Health& health) { health.edge.reset(); }

}  // namespace korvel::protocol
