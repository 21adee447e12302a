// The fleet doctor: one self-check of an org as a list of findings in a
// fixed order, gathered from every health check of the org, with the zone,
// TLS, partner-trust and grant checks of its own. Two of its sources serve
// periodic jobs too and live here: RelayNeed and the NAT findings. Beside
// it, the instance checks of the self-check. Nothing here writes; functions
// keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/service/finding.h"
#include "store/db/models_access.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// RelayNeed, the wedge findings (each in a transaction of its own), then in
// one org transaction at one present time: the straggler and convergence
// findings, the NAT, egress, certificate, tag and unshared-member findings,
// the zone, the relay findings, the TLS requests and certificates, the
// partner_ttl and the live grants' findings. Refuses before reading
// anything while Core's relayFindings is empty. Any error ends it.
Result<std::vector<Finding>> Doctor(Core& c, const Context& ctx, const OrgID& org);

// The instance checks of the self-check, each read in an instance
// transaction of its own: the schema's migration level (0 when none is
// recorded) and the job run records ordered by name. A read that fails
// keeps its error in place of its value.
struct InstanceChecks {
  Result<int64_t> schema_version;
  Result<std::vector<store::db::JobRun>> jobs;
};
InstanceChecks CheckInstance(Core& c, const Context& ctx);

// "relay_needed" when two or more active devices report direct-path
// failures and the org has no active relay; its own org transaction.
Result<std::optional<Finding>> RelayNeed(Core& c, const Context& ctx, const OrgID& org);

// natFindings in an org transaction of its own.
Result<std::vector<Finding>> NATFindings(Core& c, const Context& ctx, const OrgID& org);

// The NAT resources outside their site's slice, the gateway sites without a
// LAN NIC (not for a "v0compat" org, nor when the org row can't be read),
// then per site by slug an unguarded and a filling slice.
Result<std::vector<Finding>> natFindings(const Context& ctx, store::Tx& tx);

}  // namespace korvel::core
