/*
 * Answers a device's hand-off claim and its request to leave its org. Both handlers run the same
 * path: decode the body, take the key from the verified frame, parse the org, then hand one core
 * operation a clock and a counter check to call. A claim goes on, for an active device only, to
 * issue a certificate if one is needed and to deliver the documents. Refusals at each step return
 * at once, so later steps can rely on the values before them.
 */
#include "deviceapi/handoff.h"

#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/fleet/handoff.h"
#include "core/fleet/issue.h"
#include "core/org/orgs.h"
#include "deviceapi/checkin.h"
#include "deviceapi/frame.h"
#include "deviceapi/ops.h"
#include "deviceapi/server.h"
#include "protocol/answers.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::protocol::HandoffClaimReq);
KORVEL_JSON_LOCAL(korvel::protocol::LeaveReq);

namespace korvel::deviceapi {

namespace handoff_detail {

using protocol::kCodePolicyDenied;

// The request's caps as sent: absent and an empty list differ in the claim.
struct sentCaps {
  // Stays nullopt when the body has no caps, and the claim record then holds null instead of an
  // empty list.
  std::optional<std::vector<std::string>> caps;
};
BOOST_DESCRIBE_STRUCT(sentCaps, (), (caps))
KORVEL_JSON_LOCAL(korvel::deviceapi::handoff_detail::sentCaps);

OpAnswer refused(Error err) { return {.answer = {}, .err = Fail(std::move(err))}; }

}  // namespace handoff_detail

OpAnswer handoffClaim(Server& s, const Context& ctx, const protocol::Verified& v,
                      const net::Request&) {
  namespace hd = handoff_detail;
  protocol::HandoffClaimReq req;
  hd::sentCaps sent;
  // The same body is decoded twice: req gives the plain caps list used for delivery, sent keeps
  // whether caps was there at all. A failure here returns before the core is called, so the
  // frame's counter doesn't move.
  if (!json::Unmarshal(AsText(v.Body), &req) || !json::Unmarshal(AsText(v.Body), &sent))
    return hd::refused(protocol::Errf(hd::kCodePolicyDenied, "body"));
  const Result<KeyID> kid = verifiedKid(v);
  if (!kid) return hd::refused(kid.error());

  // The request's org as the store takes it: a text not of its form is the
  // store's refusal, as it was.
  const Result<OrgID> org = core::storeOrg(v.Common.org);
  if (!org) return hd::refused(org.error());
  Result<core::Standing> got = core::ClaimHandoff(s.core(), ctx,
                                                  {.org = *org,
                                                   .kid = *kid,
                                                   .dev = req.dev,
                                                   .epoch = req.epoch,
                                                   .caps = sent.caps,
                                                   .agent = req.agent,
                                                   .have = req.have,
                                                   .now = [&] { return now(s); },
                                                   .verify = counterCheck(s, ctx, v, *kid)});
  if (!got) return hd::refused(got.error());
  const core::Standing& st = *got;

  // The claim is already recorded at this point. A pending device, for example, gets status
  // "pending" and its id, with no documents and no certificate.
  if (st.dev.status != DeviceStatus::kActive)
    return {.answer = {.status = Text(st.dev.status), .dev = st.dev.id}, .err = Ok()};
  // The decision's own error isn't reported here: the delivery asks again and
  // reports it.
  Result<core::IssueDecision> decided = core::DecideIssue(s.core(), ctx, *org, st.dev);
  if (decided && decided->Need) {
    decided->Path = "renewal";
    // Issuing comes before Deliver, and a failure ends the request without documents.
    auto issued = core::Issue(s.core(), ctx, *org, st.dev, *decided);
    if (!issued) return hd::refused(core::IssueFailure(issued.error()));
  }
  return deliveryAnswer(core::Deliver(s.core(), ctx, *org, req.caps, st.dev, req.have), st.dev.id);
}

OpAnswer leave(Server& s, const Context& ctx, const protocol::Verified& v, const net::Request&) {
  namespace hd = handoff_detail;
  protocol::LeaveReq req;
  if (!json::Unmarshal(AsText(v.Body), &req))
    return hd::refused(protocol::Errf(hd::kCodePolicyDenied, "body"));
  const Result<KeyID> kid = verifiedKid(v);
  if (!kid) return hd::refused(kid.error());

  const Result<OrgID> org = core::storeOrg(v.Common.org);
  if (!org) return hd::refused(org.error());
  Result<core::Standing> st = core::LeaveOrg(s.core(), ctx,
                                             {.org = *org,
                                              .kid = *kid,
                                              .dev = req.dev,
                                              .reason = req.reason,
                                              .now = [&] { return now(s); },
                                              .verify = counterCheck(s, ctx, v, *kid)});
  if (!st) return hd::refused(st.error());
  // An unknown device is a successful result with found unset, not an error, so the counter
  // accepted with the request is kept. A claim for an unknown device is an error instead and rolls
  // the counter back.
  if (!st->found) return hd::refused(protocol::Errf("not_found", "unknown device"));
  return {.answer = {.status = "decommissioned", .dev = st->dev.id}, .err = Ok()};
}

}  // namespace korvel::deviceapi
