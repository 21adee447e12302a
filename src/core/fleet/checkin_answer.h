// A device's check-in as one core operation: what the check-in records
// (Checkin, core/fleet/checkin.h), then what the device is answered with:
// its documents (a certificate issued first when an active device needs
// one, the render, the trust document, the sealed documents), its next
// check-in times and its update targets. The device API verifies the
// request and maps the answer onto its wire record; enrolment and the
// hand-off share the document step (Deliver). Functions keep no state;
// each runs its own transactions after the request's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/device_state.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "core/docs/tls.h"
#include "core/fleet/checkin.h"
#include "core/service/errors.h"
#include "protocol/answers.h"
#include "protocol/records.h"
#include "store/db/models_devices.h"

namespace korvel::core {

struct Core;

// The check-in interval and jitter when the org's settings give none.
inline constexpr int64_t kDefaultCheckinS = 900;
inline constexpr int64_t kDefaultJitterS = 90;

// A device's documents as its answer carries them.
struct Delivery {
  // The device's status as rendered; beside an issue failure, as loaded;
  // none beside any other failure.
  std::optional<DeviceStatus> status;
  // The org's trust document when the device holds an older epoch, then
  // the sealed documents that differ from what it holds.
  std::vector<Bytes> docs;
  protocol::Next next;  // the org's interval and jitter; watch when caps ask for it
};

// The delivery after the request's transaction: a certificate issued first
// when an active device needs one, then the render, the trust document,
// the sealed documents and next. An issue failure answers the device's
// status alone beside IssueFailure's error ("policy_denied", "issue:
// <error>", or the database trouble itself); any other failure is the
// error alone.
Answered<Delivery> Deliver(Core& c, const Context& ctx, const OrgID& org,
                           const std::vector<std::string>& caps, const store::db::Device& device,
                           const protocol::Have& have);

// The device's update targets from its release offers at now, in an org
// transaction of the release plane's (none without one); none when nothing
// is offered or the resolution fails.
std::optional<protocol::Update> UpdateTargets(Core& c, const Context& ctx, const OrgID& org,
                                              Time now, const store::db::Device& device);

// Where a check-in leaves the device.
enum class CheckinOutcome {
  kMoved,      // the org moved to another controller: epoch
  kForgotten,  // the org is deleted, or the key's device was archived
  kSuspended,  // the org is leaving or pending: dev
  kAnswered,   // status and dev, with the delivery of an active device
};

struct CheckinAnswer {
  CheckinOutcome outcome = CheckinOutcome::kAnswered;
  std::optional<DeviceStatus> status;      // kAnswered: the device's status (as Delivery's)
  std::string dev;                         // every outcome but kMoved and kForgotten
  int64_t epoch = 0;                       // kMoved: the org's trust epoch
  std::vector<Bytes> docs;                 // as Delivery's
  std::optional<protocol::Next> next;      // an active device's
  std::optional<protocol::Update> update;  // an active device's, when offered
};

// The whole check-in of a non-tech machine: Checkin (its error unchanged;
// no device of the key: "not_found", "unknown device"); then for an active
// device its TLS requests (only when it sent some), Deliver and, once
// delivered, UpdateTargets; a pending device's answer carries the trust
// document when it holds an older epoch and the render reads; any other
// status is answered alone. Beside an error, the answer is what Deliver
// answered.
Answered<CheckinAnswer> AnswerCheckin(Core& c, const Context& ctx, const CheckinCall& call);

}  // namespace korvel::core
