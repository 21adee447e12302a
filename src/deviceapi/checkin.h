// Check-in and document delivery: the standing of a calling machine
// (loadStanding, read inside the request's org transaction after its
// counter was accepted), the org's lifecycle status, the delivery of a
// device's documents (deliver: issuance, render and sealing, each in its
// own transactions after the request's commit) and the update offer. The
// check-in handler itself is declared in ops.h; what a check-in records is
// the core's (RecordCheckin, core/fleet/checkin.h); the offers are the
// release plane's (core/ports/releases.h). Functions keep no state; a Tx is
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
#include "core/ports/releases.h"
#include "deviceapi/ops.h"
#include "protocol/answers.h"
#include "protocol/records.h"
#include "protocol/verify.h"
#include "store/db/models_devices.h"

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

// Where a calling machine stands in its org.
struct standing {
  store::db::Device dev;   // the device, when found
  bool found = false;      // a device row for the request whose kid is the envelope's
  bool forgotten = false;  // the org is deleted, or the key's device was archived
  bool moved = false;      // the org moved to another controller the device already follows
  bool leaving = false;    // the org is "leaving" or "pending"
  int64_t epoch = 0;       // the org's current trust document epoch (unread when leaving)
};

// The status of the transaction's org; "" when it has no row.
Result<std::string> orgLifecycle(const Context& ctx, store::Tx& tx);

// In the request's org transaction: accepts the request's counter for the
// envelope's key (its refusal or error ends the step), then reads the org's
// lifecycle, its current trust document (none: "not_found", "unknown org")
// and the device, by dev when given, else by the envelope's key id.
// held_epoch is the trust epoch the device holds; -1 never reads as moved.
Result<standing> loadStanding(Server& s, const Context& ctx, store::Tx& tx,
                              const protocol::Verified& v, std::string_view dev,
                              int64_t held_epoch);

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
