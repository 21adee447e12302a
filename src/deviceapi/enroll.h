// Enrolment by join code: the checks of a request's legal acceptances
// (shared with check-in), the refusal of a code that couldn't be redeemed,
// the check of a placement code's host countersignature, and the device
// API's guards around the Core slots enrolment calls. The handler itself
// is declared in ops.h. Functions keep no state; a Tx is its runner's
// thread's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "protocol/records.h"
#include "store/db/models_devices.h"
#include "store/db/models_orgs.h"
#include "store/db/placement_codes.h"

namespace korvel::store {
class Tx;
}
namespace korvel::core {
struct Core;
}

namespace korvel::deviceapi {

// The kinds a machine may enrol as (the edge kinds are core::IsEdgeKind's).
inline constexpr std::string_view kEnrolKinds[] = {
    "endpoint", "mobile", "lighthouse", "fedlighthouse", "relay", "gateway", "splash", "edgehost"};

// Ok, or the "policy_denied" refusal of a request's legal acceptances
// (ts_ms: the request's time in Unix ms): only a kind with a person (mobile,
// endpoint) sends any. An empty list always passes.
Status checkAccepted(const std::vector<protocol::Acceptance>& accepted, int64_t ts_ms,
                     std::string_view kind);

// In the enrolment transaction, for a code that couldn't be redeemed: the
// refusal "code_invalid" (no such code, or revoked), "code_expired" (uses
// left) or "code_exhausted", each with an empty reason; a read error as it
// is.
Error codeError(const Context& ctx, store::Tx& tx, std::span<const uint8_t> hash);

// What a placement code's check gives: the placement and the decoded
// countersignature, kept on the code row once the device exists.
struct placementCheck {
  store::db::EnrolPlacementRow row;
  Bytes sig;
};

// Checks a redeemed placement code against the request: its bound kind and
// host, the host's countersignature over the org, kind, bound name, the
// enrolling key id and host_pub, and that the placement still holds this
// code. Refusals are "policy_denied" but for a gone or re-minted placement
// ("code_invalid"); other read errors come back as they are.
Result<placementCheck> checkPlacement(const Context& ctx, store::Tx& tx, std::string_view kid,
                                      const store::db::JoinCode& code,
                                      const protocol::EnrollReq& req,
                                      std::span<const uint8_t> host_pub);

// --- guards around the Core slots (empty slot: "policy_denied", "core:
// <slot> isn't built in this build", before anything is written) ---

// Decommissions the earlier devices of the new device's kind and name.
Result<std::vector<std::string>> decommissionPredecessors(core::Core& c, const Context& ctx,
                                                          store::Tx& tx, Time now,
                                                          const store::db::Device& device);

}  // namespace korvel::deviceapi
