/*
 * Turns a verified check-in request into a call to the core, and the core's answer back into the
 * wire record. checkin decodes the body and applies the bounds that need no database, then
 * branches: a request with a tech_mint goes to techCheckin, the others to core::AnswerCheckin.
 * That call takes callbacks for the clock, the counter and the report checks, because the report
 * can be judged only against the device row the core finds. An answer can stand beside an error,
 * so a caller has to look at err first.
 */
#include "deviceapi/checkin.h"

#include <utility>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/fleet/checkin_answer.h"
#include "core/org/orgs.h"
#include "core/service/clientip.h"
#include "deviceapi/enroll.h"
#include "deviceapi/frame.h"
#include "deviceapi/server.h"
#include "deviceapi/tech.h"
#include "protocol/layout.h"

namespace korvel::deviceapi {

namespace checkin_detail {

using protocol::kCodePolicyDenied;

OpAnswer refused(Error e) { return {.answer = {}, .err = Fail(std::move(e))}; }

// The checks of a found device's report that the device API makes before
// the core records it: the agent's layout for the device's kind, then the
// legal acceptances.
Status checkReport(const protocol::Verified& v, const protocol::CheckinReq& req,
                   const store::db::Device& dev) {
  // The kind comes from the stored row and not from the request, so a device can't choose the
  // layout or acceptance rules it is held to.
  if (Status lay = protocol::CheckLayout(req.agent, Text(dev.kind)); !lay)
    return Fail(protocol::Errf(kCodePolicyDenied, "{}", lay.error().text()));
  return checkAccepted(req.accepted, v.Common.ts, Text(dev.kind));
}

void addDocs(protocol::Resp& resp, const std::vector<Bytes>& docs) {
  for (const Bytes& env : docs) resp.docs.push_back({std::string(AsText(env))});
}

// The wire answer of a check-in; beside an error only its status counts.
protocol::Resp wireAnswer(const core::CheckinAnswer& a) {
  switch (a.outcome) {
    case core::CheckinOutcome::kMoved:
      return {.status = "moved", .epoch = a.epoch};
    case core::CheckinOutcome::kForgotten:
      return {.status = "forgotten"};
    case core::CheckinOutcome::kSuspended:
      return {.status = "suspended", .dev = a.dev};
    case core::CheckinOutcome::kAnswered:
      break;
  }
  // A missing status becomes an empty text. Documents, next and update are copied on this path
  // alone; the other outcomes have returned above.
  protocol::Resp resp{.status = a.status ? Text(*a.status) : std::string(), .dev = a.dev};
  addDocs(resp, a.docs);
  resp.next = a.next;
  resp.update = a.update;
  return resp;
}

}  // namespace checkin_detail

OpAnswer deliveryAnswer(core::Answered<core::Delivery> d, std::string_view dev) {
  // Documents and next are dropped beside an error. Without an error the core must have set a
  // status, since it is dereferenced unchecked below.
  if (!d.err)
    return {.answer = {.status = d.answer.status ? Text(*d.answer.status) : std::string()},
            .err = std::move(d.err)};
  protocol::Resp resp{.status = Text(*d.answer.status), .dev = std::string(dev)};
  checkin_detail::addDocs(resp, d.answer.docs);
  resp.next = d.answer.next;
  return {.answer = std::move(resp), .err = Ok()};
}

OpAnswer checkin(Server& s, const Context& ctx, const protocol::Verified& v,
                 const net::Request& r) {
  protocol::CheckinReq req;
  if (!json::Unmarshal(AsText(v.Body), &req))
    return checkin_detail::refused(protocol::Errf(protocol::kCodePolicyDenied, "body"));
  if (req.events.size() > kMaxCheckinEvents)
    return checkin_detail::refused(
        protocol::Errf(protocol::kCodePolicyDenied, "at most {} events", kMaxCheckinEvents));
  if (req.tls_csrs.size() > core::kMaxTLSCSRs)
    return checkin_detail::refused(
        protocol::Errf(protocol::kCodePolicyDenied, "at most {} tls_csrs", core::kMaxTLSCSRs));
  if (Status carried = protocol::CheckCarried(req.home_statement, req.home_trust, req.client);
      !carried)
    return checkin_detail::refused(carried.error());
  const Result<KeyID> kid = verifiedKid(v);
  if (!kid) return checkin_detail::refused(kid.error());

  if (!req.tech_mint.empty()) {
    if (!req.accepted.empty())
      return checkin_detail::refused(
          protocol::Errf(protocol::kCodePolicyDenied, "accepted: not on a tech check-in"));
    // No device row is at hand to give a kind, so the layout is held to "endpoint".
    if (Status lay = protocol::CheckLayout(req.agent, "endpoint"); !lay)
      return checkin_detail::refused(
          protocol::Errf(protocol::kCodePolicyDenied, "{}", lay.error().text()));
    return techCheckin(s, ctx, v, *kid, req);
  }

  // The request's org as the store takes it: a text not of its form is the
  // store's refusal, the check-in's first answer as it was.
  const Result<OrgID> org = core::storeOrg(v.Common.org);
  if (!org) return {.answer = checkin_detail::wireAnswer({}), .err = Fail(org.error())};
  // The now and check callbacks borrow this call's locals by reference, so they must not be kept
  // or run after AnswerCheckin returns.
  core::Answered<core::CheckinAnswer> got = core::AnswerCheckin(
      s.core(), ctx,
      {.org = *org,
       .kid = *kid,
       .req = req,
       .client_ip = core::RequestClientIP(r),
       .now = [&] { return now(s); },
       .verify = counterCheck(s, ctx, v, *kid),
       .check =
           [&](const store::db::Device& dev) { return checkin_detail::checkReport(v, req, dev); }});
  // The answer is mapped even when err is set, which lets a status travel beside the refusal.
  return {.answer = checkin_detail::wireAnswer(got.answer), .err = std::move(got.err)};
}

}  // namespace korvel::deviceapi
