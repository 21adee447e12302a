/*
 * Runs a machine's hand-off claim and its departure, each as one InOrg transaction whose first
 * step is the caller's verify. ReadStanding then fills a Standing declared outside the lambda, so
 * that what was read inside can be returned after the commit. An error from the lambda leaves
 * through KORVEL_TRY, so the code after the transaction runs on success alone.
 */
#include "core/fleet/handoff.h"

#include <optional>
#include <string>

#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/fleet/devices.h"
#include "core/org/devicetls.h"
#include "core/service/audit.h"
#include "protocol/answers.h"
#include "store/db/devices.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::HandoffClaimRecord);

namespace korvel::core {

namespace handoff_detail {

using protocol::kCodePolicyDenied;

struct leaveDetail {
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(leaveDetail, (), (reason))
KORVEL_JSON_LOCAL(korvel::core::handoff_detail::leaveDetail);

}  // namespace handoff_detail

Result<Standing> ClaimHandoff(Core& c, const Context& ctx, const HandoffClaimCall& call) {
  namespace db = store::db;
  using handoff_detail::kCodePolicyDenied;
  Standing st;
  KORVEL_TRY(c.DB->InOrg(ctx, call.org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(call.verify(tx));
    // A held epoch of -1: a claim is never answered as moved.
    st = KORVEL_TRY(ReadStanding(c, ctx, tx, call.kid, NamedDevice::Of(call.dev), -1));
    if (!st.found)
      return Fail(protocol::Errf("not_found", "this controller doesn't hold the device"));
    // A leaving org is refused before the epochs are compared, so a claim that is also stale gets
    // this answer.
    if (st.leaving) return Fail(protocol::Errf(kCodePolicyDenied, "this org is being deleted"));
    // The match must be exact: with the org at epoch 8, claims of 7 and of 9 are both refused.
    if (call.epoch != st.epoch)
      return Fail(protocol::Errf(
          kCodePolicyDenied, "the claimed epoch {} isn't this controller's current trust doc ({})",
          call.epoch, st.epoch));
    HandoffClaimRecord rec{.epoch = call.epoch,
                           .at = FormatRFC3339Nano(call.now()),
                           .caps = call.caps,
                           .agent = call.agent,
                           .have = call.have};
    if (rec.agent) rec.agent->hostname = protocol::CleanHostname(rec.agent->hostname);
    return db::SetDeviceClaim(
        ctx, tx,
        {.org_id = tx.Org(), .id = st.dev.id, .last_claim = json::RawJson{json::Marshal(rec)}});
  }));
  return st;
}

Result<Standing> LeaveOrg(Core& c, const Context& ctx, const LeaveCall& call) {
  Standing st;
  KORVEL_TRY(c.DB->InOrg(ctx, call.org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(call.verify(tx));
    st = KORVEL_TRY(ReadStanding(c, ctx, tx, call.kid, NamedDevice::Of(call.dev), -1));
    // Unknown here: the counter acceptance is kept all the same.
    if (!st.found) return Ok();
    // Decommission and bump share the transaction with verify, so a failure in either undoes the
    // departure and the counter acceptance together.
    KORVEL_TRY(Decommission(ctx, tx, KORVEL_TRY(ids::Known<DeviceID>("device id", st.dev.id)),
                            call.now()));
    KORVEL_TRY(Bump(ctx, tx));
    Audit(ctx, tx, "device:" + st.dev.id, "device.leave", st.dev.id,
          handoff_detail::leaveDetail{.reason = std::string(call.reason)});
    return Ok();
  }));
  // Best effort: the device has left whatever becomes of its TLS material.
  std::optional<DeviceID> dev = DeviceID::Parse(st.dev.id);
  // A device not found also gets here, after a successful transaction, hence the second test of
  // st.found.
  if (st.found && dev) (void)RetireDeviceTLS(c, ctx, call.org, *dev, false);
  return st;
}

}  // namespace korvel::core
