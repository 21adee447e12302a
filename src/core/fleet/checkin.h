// What a check-in records of a found device that has neither moved nor is
// leaving, in the request's org transaction after the device API verified
// the request and read where the device stands: the dormancy transition,
// the checks of the reported health, the stored report, a gateway's source
// address, the legal acceptances, the edge and release steps (through the
// edge plane and release ports), the events, the staged host key, a
// committed hand-off and the certificate confirmation. Where a calling
// machine stands (ReadStanding) is read in that same transaction; Checkin
// runs the two in one. A Tx is its runner's thread's; nothing else is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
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

// Where a calling machine stands in its org.
struct Standing {
  store::db::Device dev;   // the device, when found
  bool found = false;      // a device row for the request whose kid is the caller's
  bool forgotten = false;  // the org is deleted, or the key's device was archived
  bool moved = false;      // the org moved to another controller the device already follows
  bool leaving = false;    // the org is "leaving" or "pending"
  int64_t epoch = 0;       // the org's current trust document epoch (unread when leaving)
};

// The device a machine's request names, read from the request's text:
// none (empty: the signing key's device is meant), its id, or a text not of
// a device id's form, which names no device at all.
struct NamedDevice {
  bool named = false;
  std::optional<DeviceID> id;  // none when not named or not of the form

  static NamedDevice Of(std::string_view text);
};

// In the caller's org transaction, after the caller verified the request:
// the org's lifecycle (deleted: forgotten, nothing more read), its current
// trust document unless the org is leaving or pending (none: "not_found",
// "unknown org") and the device, by dev when named, else by the key id
// kid; a device of another key, or a named text not of a device id's form,
// is not found, and then an archived device of the key makes it forgotten.
// held_epoch is the trust epoch the device holds; -1 never reads as moved.
Result<Standing> ReadStanding(Core& c, const Context& ctx, store::Tx& tx, const KeyID& kid,
                              const NamedDevice& dev, int64_t held_epoch);

// One check-in of a machine as the device API decoded it.
struct CheckinCall {
  const OrgID& org;  // the request's org, taken as the store takes it
  const KeyID& kid;  // the key that signed the request
  const protocol::CheckinReq& req;
  std::string client_ip;  // the request's client address (RequestClientIP)
  korvel::Clock now;      // the device API's clock, read when the check-in is recorded
  // The caller's verification that must share the transaction (the frame's
  // counter check); it runs first, and its error comes back unchanged.
  std::function<Status(store::Tx&)> verify;
  // The caller's checks of a found device's report (its layout and legal
  // acceptances), run before anything is recorded.
  std::function<Status(const store::db::Device&)> check;
};

// In one org transaction: verify, ReadStanding (held epoch: the trust
// epoch the request holds), and for a found device that has neither moved
// nor is leaving, check and RecordCheckin with the org's epoch. The
// standing, its device as recorded; the first error rolls the transaction
// back and comes back unchanged.
Result<Standing> Checkin(Core& c, const Context& ctx, const CheckinCall& call);

}  // namespace korvel::core
