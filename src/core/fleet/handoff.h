// A machine's hand-off claim and its leaving, as the device API decoded
// them: a machine being handed over to this controller claims its device
// here, naming the epoch of the org's current trust document, and a machine
// removes itself from its org. Each runs one org transaction that starts
// with the caller's verification (the frame's counter check) and reads
// where the machine stands (ReadStanding). Safe from any thread; nothing is
// kept between calls.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/fleet/checkin.h"
#include "protocol/records.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// What a hand-off claim writes to the device's last_claim.
struct HandoffClaimRecord {
  int64_t epoch = 0;                             // the claimed epoch
  std::string at;                                // the claim's time, RFC 3339 UTC
  std::optional<std::vector<std::string>> caps;  // null when the request has none
  std::optional<protocol::AgentInfo> agent;      // hostname cleaned; null when absent
  protocol::Have have;
};
BOOST_DESCRIBE_STRUCT(HandoffClaimRecord, (), (epoch, at, caps, agent, have))

// One hand-off claim.
struct HandoffClaimCall {
  const OrgID& org;
  const KeyID& kid;                              // the key that signed the request
  std::string_view dev;                          // the device named; empty: the key's
  int64_t epoch = 0;                             // the epoch claimed
  std::optional<std::vector<std::string>> caps;  // as sent: absent and [] differ
  std::optional<protocol::AgentInfo> agent;
  protocol::Have have;
  korvel::Clock now;                         // the device API's clock, read for the claim's time
  std::function<Status(store::Tx&)> verify;  // runs first; its error comes back unchanged
};

// In one org transaction: verify, ReadStanding (never moved), then the
// refusals "not_found", "this controller doesn't hold the device" for a
// device not found, "policy_denied", "this org is being deleted" for a
// leaving or pending org, and "policy_denied", "the claimed epoch <n> isn't
// this controller's current trust doc (<m>)"; then the claim record (the
// agent's hostname cleaned) written to the device. The standing; any error
// rolls the transaction back.
Result<Standing> ClaimHandoff(Core& c, const Context& ctx, const HandoffClaimCall& call);

// One machine leaving its org.
struct LeaveCall {
  const OrgID& org;
  const KeyID& kid;         // the key that signed the request
  std::string_view dev;     // the device named; empty: the key's
  std::string_view reason;  // audited as given
  korvel::Clock now;
  std::function<Status(store::Tx&)> verify;  // runs first; its error comes back unchanged
};

// In one org transaction: verify, ReadStanding (never moved), and for a
// found device its decommission at now, the generation bump and the audit
// "device.leave" by the device with the reason; a device not found writes
// nothing further, and the counter acceptance commits all the same. After
// the commit, a found device's TLS material is retired, best effort. The
// standing.
Result<Standing> LeaveOrg(Core& c, const Context& ctx, const LeaveCall& call);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::HandoffClaimRecord);
