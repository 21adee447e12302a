// What a check-in records of a found device that has neither moved nor is
// leaving, in the request's org transaction after the device API verified
// the request and read where the device stands: the dormancy transition,
// the checks of the reported health, the stored report, a gateway's source
// address, the legal acceptances, the edge and release steps (through the
// edge plane and release ports), the events, the staged host key, a
// committed hand-off and the certificate confirmation. A Tx is its runner's
// thread's; nothing else is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/timefmt.h"
#include "protocol/records.h"
#include "store/db/models_devices.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// The dormancy limit when neither the device nor the org sets one.
inline constexpr Duration kDefaultDormantAfter = std::chrono::hours(1440);

// The device's own dormancy limit (days of 24 h plus the time part); none
// when it has none and the org's "dormant_after" counts.
std::optional<Duration> OwnDormantLimit(const store::db::Device& d);

// What the device API read of a check-in besides its body.
struct CheckinSeen {
  Time now{};             // the check-in's time
  int64_t epoch = 0;      // the org's current trust document epoch
  std::string client_ip;  // the request's client address (RequestClientIP)
};

// Records the check-in of dev in tx; dev follows what is written:
// - an active device whose last contact (else its creation) lies strictly
//   longer ago than its own dormancy limit (days of 24 h plus the time
//   part), else the org's "dormant_after", else kDefaultDormantAfter,
//   becomes "dormant", audited "device.dormant" by "system:checkin";
// - gateway counters from anything but a gateway are refused
//   ("policy_denied", "only a gateway reports gateway counters"), as are
//   counters that fail their check; a wedge report of a kind without one,
//   or one that fails its check, and an edge report from anything but a
//   lighthouse, fedlighthouse or relay, or one that fails its check, are
//   dropped;
// - the identity notes and the blocked-certificate note, then the report
//   (caps, the agent with its hostname cleaned, the health, what it holds);
// - a gateway's client address when it is a known source address, then the
//   acceptances;
// - an active device's edge host report, a relay's placement latch and a
//   gateway's latch (through the edge plane, core/ports/edge_plane.h: its
//   default refuses "policy_denied", "core: <name> isn't built in this
//   build" for a call it would handle);
// - each event (its detail cut as tlsEventDetail does), an "update_failed"
//   one through the release plane's RecordReleaseFailure
//   (core/ports/releases.h);
// - a 32-byte next host key, when given, staged; other values are ignored;
// - a committed hand-off's claim (committed, the epoch, the time) and the
//   move of a bridge device to the v1 transport;
// - the confirmation of the certificate the device holds.
// Any error ends it; the caller's transaction then rolls back.
Status RecordCheckin(Core& c, const Context& ctx, store::Tx& tx, const protocol::CheckinReq& req,
                     const CheckinSeen& seen, store::db::Device& dev);

}  // namespace korvel::core
