#include "deviceapi/tech.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "core/access/tech_live.h"
#include "core/access/tech_mint.h"
#include "core/access/tech_register.h"
#include "core/access/tech_standing.h"
#include "core/core.h"
#include "core/docs/seal.h"
#include "core/home/carried.h"
#include "core/home/homeof.h"
#include "core/service/errors.h"
#include "core/stepup/techproof.h"
#include "deviceapi/checkin.h"
#include "deviceapi/frame.h"
#include "deviceapi/server.h"
#include "protocol/answers.h"
#include "store/db/orgs.h"
#include "store/db/statement.h"
#include "store/db/tech.h"
#include "store/store.h"

namespace korvel::deviceapi {

namespace tech_detail {

namespace db = store::db;

constexpr std::string_view kPendingReason =
    "over the self-serve limits: an Admin approves it (korvel tech approve)";

protocol::ProtoError refusal(std::string_view code, std::string reason) {
  return protocol::ProtoError{{std::string(code), std::move(reason)}, {}};
}

OpAnswer failed(Error e) { return {.answer = {}, .err = Fail(std::move(e))}; }

protocol::Next techNext() {
  return {.checkin_s = kTechCheckinS, .jitter_s = kTechJitterS, .watch = true};
}

// The old-client rule for the person: their home, then whether this org
// refuses an outside person's client that carries no statement.
Status oldTechCheckinRefused(core::Core& c, const Context& ctx, std::string_view org,
                             std::string_view user) {
  core::HomeOfAccount home = KORVEL_TRY(core::homeOf(c, ctx, user));
  return core::OldClientRefused(c, ctx, org, home.Home);
}

// A carried statement that approved the tech device until a time extends
// how long the mint counts as approved by the home; else nothing.
Status raiseCarriedTechUntil(core::Core& c, const Context& ctx, std::string_view org,
                             std::string_view mint_id) {
  Time until = core::carriedUntil(ctx);
  if (until == Time{}) return Ok();
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    (void)KORVEL_TRY(
        db::Do(ctx, tx, db::RaiseTechMintHomeUntil,
               {.org_id = std::string(org), .id = std::string(mint_id), .home_until = until}));
    return Ok();
  });
}

bool inactive(std::string_view lifecycle) {
  return lifecycle == "pending" || lifecycle == "leaving" || lifecycle == "deleted";
}

}  // namespace tech_detail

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
  if (Status carried = protocol::CheckCarried(req.home_statement, req.home_trust, req.client);
      !carried)
    return tech_detail::failed(carried.error());
  Result<core::TechResult> got = core::TechRegister(*s.Core, ctx, v, req);
  if (!got) return tech_detail::failed(techErr(got.error()));
  protocol::Resp answer{.status = got->Status, .approval = got->Approval};
  if (std::optional<Bytes> trust = currentTrust(s, ctx, v.Common.org))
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
  core::Answered<core::TechResult> got = core::TechMint(*s.Core, ctx, v, req);
  if (!got.err) {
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

OpAnswer techCheckin(Server& s, const Context& ctx, const protocol::Verified& v,
                     const protocol::CheckinReq& req) {
  namespace db = store::db;
  core::Core& c = *s.Core;
  const std::string& org = v.Common.org;
  const std::string& kid = v.Env.kid;
  std::string lifecycle;
  std::string user;
  int64_t epoch = 0;
  Status tx_st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(acceptCounter(s, ctx, tx, kid, v.Common.ctr, v.Common.nonce));
    lifecycle = KORVEL_TRY(orgLifecycle(ctx, tx));
    if (tech_detail::inactive(lifecycle)) return Ok();
    db::TechMint mint = KORVEL_TRY(core::LiveTechMint(c, ctx, tx, req.tech_mint, kid,
                                                      core::HomeTech(c, ctx, org, kid),
                                                      core::TechHomeOnly(c, ctx, org), now(s)));
    user = mint.user_id;
    epoch = KORVEL_TRY(db::Do(ctx, tx, db::GetCurrentTrustDoc, org)).epoch;
    return Ok();
  });
  if (!tx_st) {
    const Error& err = tx_st.error();
    if (As<protocol::ProtoError>(err)) return tech_detail::failed(err);
    return {.answer = {.status = "revoked"}, .err = Fail(techErr(err))};
  }
  if (!user.empty()) {
    if (Status old = tech_detail::oldTechCheckinRefused(c, ctx, org, user); !old)
      return tech_detail::failed(techErr(old.error()));
  }
  if (Status raised = tech_detail::raiseCarriedTechUntil(c, ctx, org, req.tech_mint); !raised)
    return tech_detail::failed(raised.error());
  if (lifecycle == "deleted") return {.answer = {.status = "forgotten"}, .err = Ok()};
  if (tech_detail::inactive(lifecycle))
    return {.answer = {.status = "suspended", .dev = req.tech_mint}, .err = Ok()};

  Result<core::Snapshot> snap = core::RenderTech(c, ctx, org, req.tech_mint, req.caps);
  if (!snap) return tech_detail::failed(snap.error());
  Result<std::vector<Bytes>> sealed = core::SealDocs(c, ctx, *snap, req.have);
  if (!sealed) return tech_detail::failed(sealed.error());
  protocol::Resp answer{.status = "active", .dev = req.tech_mint, .next = tech_detail::techNext()};
  if (epoch > req.have.trust) answer.docs.push_back({std::string(AsText(snap->TrustEnv))});
  for (const Bytes& env : *sealed) answer.docs.push_back({std::string(AsText(env))});
  return {.answer = std::move(answer), .err = Ok()};
}

}  // namespace korvel::deviceapi
