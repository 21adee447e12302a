// Enrolment by join code, after the device API decoded and checked the
// request: in one org transaction the enrolling key is registered, the
// caller's verification runs (the frame's counter check), the org's
// lifecycle and the key's standing are read, and a new device redeems its
// code, is given its addresses, membership, ring and site, redeems its
// placement and is audited. Every refusal rolls the transaction back whole:
// no key, no code use, no counter. The membership notices go out after the
// commit. Safe from any thread; nothing is kept between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "store/db/models_devices.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// One enrolment as the device API checked it.
struct EnrollDeviceReq {
  protocol::EnrollReq req;  // as decoded, its agent's hostname cleaned
  Bytes host_pub;           // the decoded 32-byte X25519 key
  std::optional<IPAddr> claim_v4;
  Bytes hash;           // of the join code
  json::RawJson agent;  // the agent record as stored
  KeyID kid;            // the enrolling key's id, from the verified request
  protocol::PublicKey key;
  korvel::Clock now;  // the device API's clock, read once for a new device
  // The caller's verification that must share the transaction (the frame's
  // counter check); it runs once the key is registered, and its error comes
  // back unchanged.
  std::function<Status(store::Tx&)> verify;
};

// What an enrolment gives.
struct EnrolledDevice {
  store::db::Device dev;
  bool suspended = false;  // the org is leaving and the device stays, suspended
};

// Enrols in the org req.org: registers the key (when absent) and runs
// verify; then, by the org's lifecycle, "leaving" keeps only a device of
// this key enrolled by this code, as suspended ("policy_denied", "org
// leaving" otherwise), "deleted" or "pending" refuses ("org <status>"); a
// device of the key enrolled by this code is answered again with the
// acceptances recorded and no further use, one by another code is refused,
// a retired key is refused; else a new device: the code redeemed (a failed
// redemption answers "code_invalid", "code_expired" or "code_exhausted"),
// the checks of what it is bound to, the org active, the addresses (a
// placement's, a reservation's claim or fresh leases), the device row,
// membership for a device code, the ring and site, a relay's site-relay
// binding, the placement redeemed and audited "edge.placement.redeem", an
// infra device's predecessors decommissioned (Core::Edge), the generation
// bump, the audit "device.enroll" and the acceptances. Then the membership
// notices are sent.
Result<EnrolledDevice> EnrollDevice(Core& c, const Context& ctx, const EnrollDeviceReq& in);

// At a relay's enrolment: binds the pending site-relay row of its name to
// the device, else hands the row of the newest other relay device of that
// name over to it with a fresh probe state. Nothing to bind is no error.
Status BindSiteRelay(const Context& ctx, store::Tx& tx, const OrgID& org_id, std::string_view name,
                     const DeviceID& device_id);

}  // namespace korvel::core
