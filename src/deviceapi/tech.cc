/*
 * Answers the tech operations by decoding the request, calling the core and shaping its result for
 * the wire. Registering and minting parse the body and check the carried statement first, then
 * send the core's errors through techErr; a check-in arrives already parsed and chooses its answer
 * by the step at which the core failed. The mint id handed out by techMint is what a later
 * check-in names as its tech_mint. A refusal travels as an error, and can carry extra fields in
 * its Resp or a status in the answer beside it.
 */
#include "deviceapi/tech.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/device_state.h"
#include "base/encoding.h"
#include "base/json.h"
#include "core/access/tech_checkin.h"
#include "core/access/tech_mint.h"
#include "core/access/tech_register.h"
#include "core/access/tech_standing.h"
#include "core/access/techproof.h"
#include "core/core.h"
#include "core/docs/seal.h"
#include "core/org/orgs.h"
#include "core/service/errors.h"
#include "deviceapi/frame.h"
#include "deviceapi/server.h"
#include "protocol/answers.h"

namespace korvel::deviceapi {

namespace tech_detail {

constexpr std::string_view kPendingReason =
    "over the self-serve limits: an Admin approves it (korvel tech approve)";

// Leaves Resp empty; a caller that has more to tell, such as an approval or sign-in providers,
// fills it in before converting to an Error.
protocol::ProtoError refusal(std::string_view code, std::string reason) {
  return protocol::ProtoError{{std::string(code), std::move(reason)}, {}};
}

OpAnswer failed(Error e) { return {.answer = {}, .err = Fail(std::move(e))}; }

protocol::Next techNext() {
  return {.checkin_s = kTechCheckinS, .jitter_s = kTechJitterS, .watch = true};
}

}  // namespace tech_detail

// The order matters: the specific refusals also wrap kErrRefused, so testing that first would turn
// them all into policy_denied. Most reasons keep the full wrapped text, for example "tech: home
// says no", while the sign-in refusal gives just its own Reason.
Error techErr(const Error& err) {
  using tech_detail::refusal;
  if (As<protocol::ProtoError>(err)) return err;
  if (const core::SSORequiredError* sso = As<core::SSORequiredError>(err)) {
    protocol::ProtoError pe = refusal("sso_required", sso->Reason);
    pe.Resp.home_sso = sso->HomeSSO;
    return pe.AsError();
  }
  if (As<core::NotHomeApprovedError>(err))
    return refusal("not_home_approved", err.text()).AsError();
  if (Is(err, core::kErrStatementTooOld)) return refusal("statement_too_old", err.text()).AsError();
  if (Is(err, core::kErrStatementRefused))
    return refusal("statement_refused", err.text()).AsError();
  if (Is(err, core::kErrRefused)) return refusal(protocol::kCodePolicyDenied, err.text()).AsError();
  return err;
}

OpAnswer techRegister(Server& s, const Context& ctx, const protocol::Verified& v,
                      const net::Request&) {
  protocol::TechRegisterReq req;
  if (!json::Unmarshal(AsText(v.Body), &req))
    return tech_detail::failed(tech_detail::refusal(protocol::kCodePolicyDenied, "body").AsError());
  // Runs before the core so that an oversized statement leaves nothing recorded: one of 8193 bytes
  // is refused with no device or approval row written.
  if (Status carried = protocol::CheckCarried(req.home_statement, req.home_trust, req.client);
      !carried)
    return tech_detail::failed(carried.error());
  Result<core::TechResult> got = core::TechRegister(s.core(), ctx, v, req);
  if (!got) return tech_detail::failed(techErr(got.error()));
  protocol::Resp answer{.status = got->Status, .approval = got->Approval};
  // The registration's transaction took the org, so it is of its form.
  const std::optional<OrgID> org = OrgID::Parse(v.Common.org);
  // The registration already stands at this point, so a missing trust document only leaves docs
  // empty and doesn't fail the answer.
  if (std::optional<Bytes> trust = org ? currentTrust(s, ctx, *org) : std::nullopt)
    answer.docs.push_back({std::string(AsText(*trust))});
  return {.answer = std::move(answer), .err = Ok()};
}

OpAnswer techMint(Server& s, const Context& ctx, const protocol::Verified& v, const net::Request&) {
  protocol::TechMintReq req;
  if (!json::Unmarshal(AsText(v.Body), &req))
    return tech_detail::failed(tech_detail::refusal(protocol::kCodePolicyDenied, "body").AsError());
  if (Status carried = protocol::CheckCarried(req.home_statement, req.home_trust, req.client);
      !carried)
    return tech_detail::failed(carried.error());
  core::Answered<core::TechResult> got = core::TechMint(s.core(), ctx, v, req);
  if (!got.err) {
    // Handled ahead of techErr, which has no code for a pending mint and would drop the approval.
    // The core fills its answer even with this error; the device needs that approval id to repeat
    // the request once an Admin has agreed.
    if (Is(got.err.error(), core::kErrTechPending)) {
      protocol::ProtoError pe =
          tech_detail::refusal("pending_approval", std::string(tech_detail::kPendingReason));
      pe.Resp.approval = got.answer.Approval;
      return tech_detail::failed(pe.AsError());
    }
    return tech_detail::failed(techErr(got.err.error()));
  }
  protocol::Resp answer{
      .status = "active", .dev = got.answer.MintID, .next = tech_detail::techNext()};
  answer.docs = std::move(got.answer.Docs);
  return {.answer = std::move(answer), .err = Ok()};
}

OpAnswer techCheckin(Server& s, const Context& ctx, const protocol::Verified& v, const KeyID& kid,
                     const protocol::CheckinReq& req) {
  // The request's org as the store takes it: a text not of its form is the
  // store's refusal at the standing, as it was.
  const Result<OrgID> org = core::storeOrg(v.Common.org);
  // An org text that doesn't parse never reaches the core, since *org would have no value. It is
  // reported as a failure at the standing step, so the switch below treats it like the core's own
  // refusal there.
  core::Answered<core::TechCheckinAnswer> got =
      !org ? core::Answered<core::TechCheckinAnswer>{.answer =
                                                         {.failed =
                                                              core::TechCheckinStep::kStanding},
                                                     .err = Fail(org.error())}
           : core::TechCheckin(s.core(), ctx,
                               {.org = *org,
                                .kid = kid,
                                .mint_id = req.tech_mint,
                                .caps = req.caps,
                                .applied = core::haveByKind(req.have),
                                .trust_epoch = req.have.trust,
                                .now = [&] { return now(s); },
                                .verify = counterCheck(s, ctx, v, kid)});
  if (!got.err) {
    const Error& err = got.err.error();
    switch (got.answer.failed) {
      case core::TechCheckinStep::kStanding:
        // A protocol refusal, such as a repeated counter, says nothing about the mint, so it goes
        // back without a status; the device must not read a replay as a revocation.
        if (As<protocol::ProtoError>(err)) return tech_detail::failed(err);
        // Answer and error are both set: an expired mint gives policy_denied with its reason and,
        // beside it, the status revoked.
        return {.answer = {.status = "revoked"}, .err = Fail(techErr(err))};
      case core::TechCheckinStep::kOldClient:
        return tech_detail::failed(techErr(err));
      // Passed on without techErr, and without a status, because the standing was already
      // accepted.
      case core::TechCheckinStep::kDocuments:
        return tech_detail::failed(err);
    }
  }
  // An absent status also differs from kActive and is sent as empty text. These answers are
  // successes without documents or a next check-in. Only a suspended device keeps its mint id: a
  // leaving org gives suspended with dev set, a deleted one gives forgotten without it.
  if (got.answer.status != DeviceStatus::kActive) {
    protocol::Resp answer{.status = got.answer.status ? Text(*got.answer.status) : std::string()};
    if (got.answer.status == DeviceStatus::kSuspended) answer.dev = req.tech_mint;
    return {.answer = std::move(answer), .err = Ok()};
  }
  protocol::Resp answer{.status = "active", .dev = req.tech_mint, .next = tech_detail::techNext()};
  // Keeps the core's order, in which the trust document comes first when the device holds an older
  // epoch, for example 0 against a current 1.
  for (const Bytes& env : got.answer.docs) answer.docs.push_back({std::string(AsText(env))});
  return {.answer = std::move(answer), .err = Ok()};
}

}  // namespace korvel::deviceapi
