// This org's own approval of an outside person's device while the person's
// home org (held on this instance) can't answer, and its retirement or
// revocation once the home answers again. Safe from any thread: outsideLocal
// runs its own transaction of the org, the other operations run in the
// caller's.
//
// A local approval is an admin_devices or tech_devices row whose
// outside_local mark is set. Every write here carries its condition on the
// row (mark, status or local_until) in the same statement, so of two writers
// racing on one row the second finds nothing to change: a second filing
// sends no notice, a second approval is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/admin_device_state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/ports/home_federation.h"

namespace korvel::store {
class Tx;
namespace db {
struct User;
struct TechDevice;
}  // namespace db
}  // namespace korvel::store

namespace korvel::core {

// The device's effective status from the home question's status, its
// answer time (zero: none) and its error, keeping the local rows in step:
// a silent home files the device as waiting here (tech devices also get a
// "tech-device" approval), an answering home retires or revokes the local
// approval. Sends the "outside-device-local" notice after commit. Never
// fails: trouble is logged and the given status returned.
std::string outsideLocal(Core& c, const Context& ctx, HomeStatus status, Time answered,
                         const HomeAsk& ask, const std::optional<Error>& err);

// What setLocalAdminDevice did: handled is false when the device isn't a
// local approval (the caller goes on with its ordinary path).
struct LocalDecision {
  bool handled = false;
  std::string notice;  // for the caller's "device-<status>" notice
};
// The admin-device verb on a local approval, inside the verb's transaction
// of org: kRevoked revokes it whatever its mark; any other status approves
// a waiting or client-revoked row (localApprover, the switch's lifetime).
// Refusals end the caller's transaction.
Result<LocalDecision> setLocalAdminDevice(Core& c, const Context& ctx, store::Tx& tx,
                                          const OrgID& org, const KeyID& kid,
                                          const store::db::User& person, AdminDeviceStatus status,
                                          std::string_view actor);

// The tech approve step on a local request (row.outside_local set), inside
// the verb's transaction of org: approves a waiting row (localApprover, the
// switch's lifetime) and answers the person's home org as filed.
Result<std::string> approveLocalTech(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                                     std::string_view actor, const store::db::TechDevice& row);

// Whether actor may give a local approval in org of a device of user: a
// signed-in person, not the device's own, whose own home org is org. The
// role (Owner or Admin) is the calling verb's check. A store error is
// returned as it is.
Status localApprover(Core& c, const Context& ctx, const OrgID& org, std::string_view actor,
                     const PersonID& user);

// Deletes the local row of (org, kid, user) of kind kAdmin or kTech when it
// is marked "home-revoked", or marked and not revoked; a tech device's
// waiting "tech-device" approvals are denied first. The rows deleted.
Result<int64_t> retireLocal(const Context& ctx, store::Tx& tx, const OrgID& org, const KeyID& kid,
                            const PersonID& user, HomeAskKind kind);

}  // namespace korvel::core
