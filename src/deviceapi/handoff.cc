#include "deviceapi/handoff.h"

#include "base/json.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/fleet/devices.h"
#include "core/fleet/issue.h"
#include "core/org/devicetls.h"
#include "core/service/audit.h"
#include "deviceapi/checkin.h"
#include "deviceapi/frame.h"
#include "deviceapi/ops.h"
#include "deviceapi/server.h"
#include "protocol/answers.h"
#include "store/db/devices.h"
#include "store/db/statement.h"
#include "store/store.h"

namespace korvel::deviceapi {

namespace handoff_detail {

namespace db = store::db;
using protocol::kCodePolicyDenied;

// The request's caps as sent: absent and an empty list differ in the claim.
struct sentCaps {
  std::optional<std::vector<std::string>> caps;
};
BOOST_DESCRIBE_STRUCT(sentCaps, (), (caps))

struct leaveDetail {
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(leaveDetail, (), (reason))

OpAnswer refused(Error err) { return {.answer = {}, .err = Fail(std::move(err))}; }

}  // namespace handoff_detail

OpAnswer handoffClaim(Server& s, const Context& ctx, const protocol::Verified& v,
                      const net::Request&) {
  namespace hd = handoff_detail;
  protocol::HandoffClaimReq req;
  hd::sentCaps sent;
  if (!json::Unmarshal(AsText(v.Body), &req) || !json::Unmarshal(AsText(v.Body), &sent))
    return hd::refused(protocol::Errf(hd::kCodePolicyDenied, "body"));

  standing st;
  Status done = s.Core->DB->InOrg(ctx, v.Common.org, [&](store::Tx& tx) -> Status {
    // A held epoch of -1: a claim is never answered as moved.
    st = KORVEL_TRY(loadStanding(s, ctx, tx, v, req.dev, -1));
    if (!st.found)
      return Fail(protocol::Errf("not_found", "this controller doesn't hold the device"));
    if (st.leaving) return Fail(protocol::Errf(hd::kCodePolicyDenied, "this org is being deleted"));
    if (req.epoch != st.epoch)
      return Fail(
          protocol::Errf(hd::kCodePolicyDenied,
                         "the claimed epoch {} isn't this controller's current trust doc ({})",
                         req.epoch, st.epoch));
    if (req.agent) req.agent->hostname = protocol::CleanHostname(req.agent->hostname);
    claimRecord rec{.epoch = req.epoch,
                    .at = FormatRFC3339Nano(now(s)),
                    .caps = sent.caps,
                    .agent = req.agent,
                    .have = req.have};
    return hd::db::Do(
        ctx, tx, hd::db::SetDeviceClaim,
        {.org_id = tx.OrgID, .id = st.dev.id, .last_claim = json::RawJson{json::Marshal(rec)}});
  });
  if (!done) return hd::refused(done.error());

  if (st.dev.status != "active")
    return {.answer = {.status = st.dev.status, .dev = st.dev.id}, .err = Ok()};
  // The decision's own error isn't reported here: deliver asks again and
  // reports it.
  Result<core::IssueDecision> decided = core::DecideIssue(*s.Core, ctx, v.Common.org, st.dev);
  if (decided && decided->Need) {
    decided->Path = "renewal";
    auto issued = core::Issue(*s.Core, ctx, v.Common.org, st.dev, *decided);
    if (!issued)
      return hd::refused(protocol::Errf(hd::kCodePolicyDenied, "issue: {}", issued.error().text()));
  }
  return deliver(s, ctx, v.Common.org, req.caps, st.dev, req.have);
}

OpAnswer leave(Server& s, const Context& ctx, const protocol::Verified& v, const net::Request&) {
  namespace hd = handoff_detail;
  protocol::LeaveReq req;
  if (!json::Unmarshal(AsText(v.Body), &req))
    return hd::refused(protocol::Errf(hd::kCodePolicyDenied, "body"));

  standing st;
  Status done = s.Core->DB->InOrg(ctx, v.Common.org, [&](store::Tx& tx) -> Status {
    st = KORVEL_TRY(loadStanding(s, ctx, tx, v, req.dev, -1));
    // Unknown here: the counter acceptance is kept all the same.
    if (!st.found) return Ok();
    KORVEL_TRY(core::Decommission(ctx, tx, st.dev.id, now(s)));
    KORVEL_TRY(core::Bump(ctx, tx));
    core::Audit(ctx, tx, "device:" + st.dev.id, "device.leave", st.dev.id,
                hd::leaveDetail{.reason = req.reason});
    return Ok();
  });
  if (!done) return hd::refused(done.error());
  if (!st.found) return hd::refused(protocol::Errf("not_found", "unknown device"));
  // Best effort: the device has left whatever becomes of its TLS material.
  (void)core::RetireDeviceTLS(*s.Core, ctx, v.Common.org, st.dev.id, false);
  return {.answer = {.status = "decommissioned", .dev = st.dev.id}, .err = Ok()};
}

}  // namespace korvel::deviceapi
