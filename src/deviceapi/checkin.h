// Check-in and document delivery: the delivery of a device's documents
// (deliver: issuance, render and sealing, each in its own transactions
// after the request's commit) and the update offer. The check-in handler
// itself is declared in ops.h; where the machine stands and what a
// check-in records are the core's (Checkin, core/fleet/checkin.h), read
// and written in one org transaction with the frame's counter check; the
// offers are the release plane's (core/ports/releases.h). Functions keep no state; a Tx is
// its runner's thread's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/fleet/checkin.h"
#include "core/ports/releases.h"
#include "deviceapi/ops.h"
#include "protocol/answers.h"
#include "protocol/records.h"
#include "protocol/verify.h"

namespace korvel::store {
class Tx;
}

namespace korvel::deviceapi {

// The most events one check-in carries (the TLS requests' bound is
// core::kMaxTLSCSRs, an event detail's core::kTLSEventDetailMax).
inline constexpr size_t kMaxCheckinEvents = 32;

// The check-in interval and jitter when the org's settings give none.
inline constexpr int64_t kDefaultCheckinS = 900;
inline constexpr int64_t kDefaultJitterS = 90;

// The answer carrying the device's documents, after the request's
// transaction: a certificate issued first when an active device needs one
// (its failure: "policy_denied", "issue: <error>", status kept), then the
// render, the trust document when the device holds an older epoch, the
// sealed documents that differ from what it holds, and `next`.
OpAnswer deliver(Server& s, const Context& ctx, std::string_view org,
                 const std::vector<std::string>& caps, const store::db::Device& device,
                 const protocol::Have& have);

// The update offer for the device from its release offers, in a fresh org
// transaction (none without the release resolver); none when nothing is
// offered or the resolution fails.
std::optional<protocol::Update> update(Server& s, const Context& ctx, std::string_view org,
                                       const store::db::Device& device);

}  // namespace korvel::deviceapi
