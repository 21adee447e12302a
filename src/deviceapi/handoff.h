// The hand-off claim and leave operations (their handlers are declared in
// ops.h): a machine being handed over to this controller claims its device
// here, naming the epoch of the org's current trust document, and a machine
// removes itself from its org. Each runs one org transaction that first
// accepts the key's counter; issuance, delivery and TLS retirement follow
// the commit. Functions keep no state.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.h"

namespace korvel::deviceapi {

// What a hand-off claim writes to the device's last_claim.
struct claimRecord {
  int64_t epoch = 0;                             // the claimed epoch
  std::string at;                                // the claim's time, RFC 3339 UTC
  std::optional<std::vector<std::string>> caps;  // null when the request has none
  std::optional<protocol::AgentInfo> agent;      // hostname cleaned; null when absent
  protocol::Have have;
};
BOOST_DESCRIBE_STRUCT(claimRecord, (), (epoch, at, caps, agent, have))

}  // namespace korvel::deviceapi
