/*
 * Builds one org's summary in a single org transaction: device counts, convergence totals summed
 * over driftReport's age buckets, and a map of the work waiting for the caller. The counts are the
 * same for every caller, while the map depends on roles, with operator_ passing each role check.
 * The clock is read once, so drift and expiry are judged at the same moment.
 */
#include "core/fleet/overview.h"

#include "base/admin_device_state.h"
#include "base/approval_kind.h"
#include "base/device_state.h"
#include "core/core.h"
#include "core/fleet/drift.h"
#include "core/org/settings.h"
#include "store/db/access.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

Result<Overview> OrgOverview(Core& c, const Context& ctx, const OrgID& org,
                             const std::vector<Role>& roles, bool operator_) {
  Time now = Clock(c);
  auto qualifies = [&](Role role) { return operator_ || HoldsRole(roles, role); };
  Overview ov;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto devices = KORVEL_TRY(db::ListDevices(ctx, tx, org));
    int64_t pending = 0;
    for (const db::Device& d : devices) {
      ov.devices.by_status[Text(d.status)]++;
      if (d.kind != DeviceKind::kEndpoint && d.kind != DeviceKind::kMobile) ov.devices.edge++;
      if (d.status == DeviceStatus::kPending) pending++;
    }
    Convergence drift = KORVEL_TRY(driftReport(ctx, tx, now, false));
    for (const AgeBucket& b : drift.buckets) {
      ov.convergence.converged += b.converged;
      ov.convergence.drifting += b.drifting;
      ov.convergence.unknown += b.unknown;
    }
    ov.convergence.stragglers = static_cast<int64_t>(drift.stragglers.size());
    // Written even when the count is 0, unlike the keys below, which appear only once something is
    // counted.
    if (qualifies(Role::kTech)) ov.needs["device_approvals"] = pending;
    // Callers below Admin leave here, which also spares them the approval and admin device reads.
    if (!qualifies(Role::kAdmin)) return Ok();
    auto approvals = KORVEL_TRY(db::ListPendingApprovals(ctx, tx, org));
    for (const db::Approval& a : approvals) {
      // An Admin who isn't an Owner gets no owner_approvals key, even while such approvals wait.
      if (a.kind == ApprovalKind::kAnchorUse && qualifies(Role::kOwner))
        ov.needs["owner_approvals"]++;
      if (a.kind == ApprovalKind::kTechDevice || a.kind == ApprovalKind::kTechMintOverlimit)
        ov.needs["tech_requests"]++;
    }
    auto admins = KORVEL_TRY(db::ListAdminDevices(ctx, tx, org));
    // A request without an expiry counts for as long as it is pending; one that expires exactly
    // now no longer does.
    for (const db::AdminDevice& d : admins)
      if (d.status == AdminDeviceStatus::kPending && (!d.expires_at || *d.expires_at > now))
        ov.needs["admin_device_requests"]++;
    return Ok();
  }));
  return ov;
}

}  // namespace korvel::core
