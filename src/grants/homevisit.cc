// A first visit's question to the person's home org: whether it vouches
// for the visiting computer's key, asked with the person's SSO identity,
// the home proof and the home passkey's tap over it. The home's signed
// answer is verified and its revision and epoch become this org's floor.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/core.h"
#include "core/org/orgs.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "grants/errors.h"
#include "grants/home_client.h"
#include "protocol/envelope.h"
#include "store/db/homeapproval.h"
#include "store/store.h"

namespace korvel::grants {

namespace db = store::db;

namespace {

// The home's verdict ("%w: %w"): final, and the cause still matchable.
struct homeVerdict {};
Error verdictOf(const Error& cause, std::string_view why = "") {
  return Error::Typed(fmt::format("{}: {}{}", kErrHomeVerdict.text(), why, cause.text()),
                      homeVerdict{}, {kErrHomeVerdict, cause});
}

}  // namespace

Result<core::HomeAnswer> HomeClient::HomeVisit(const Context& ctx, const core::HomeVisitAsk& ask) {
  const Result<HomeAskKind> kind = ParseHomeAskKind(ask.Kind);
  const bool formed = !ask.Org.empty() && !ask.Home.empty() && ask.Org.Text() != ask.Home &&
                      ask.Key.Validate() && !ask.Idp.iss.empty() && !ask.Idp.sub.empty() &&
                      !ask.HomeProof.empty() && !ask.Assertion.empty() && kind;
  if (!formed) return Fail(Error::Wrap(core::kErrNoHomeAnswer, "not a first visit's question"));
  KORVEL_TRY(verifier_->Usable());
  // The visit's orgs are the ones its request named.
  const core::HomeAsk tries{.Org = ask.Org.ID(), .Home = OrgID::Parse(ask.Home), .Kind = *kind};
  return retryHome(
      ctx, [&](const Context& c) { return askVisitOnce(c, ask); }, tries);
}

Result<core::HomeAnswer> HomeClient::askVisitOnce(const Context& ctx,
                                                  const core::HomeVisitAsk& ask) {
  const HomeAskKind kind = KORVEL_TRY(ParseHomeAskKind(ask.Kind));
  // The key's id is made from the verified key itself: of its form.
  const KeyID kid = KORVEL_TRY(ids::Known<KeyID>("kid", ask.Key.Kid()));
  HomeStart start = KORVEL_TRY(startHomeTry(ctx, ask.Org, NamedOrg(ask.Home), kid, kind));
  FedReq& q = start.req;
  q.id = ask.Idp;
  q.home_proof = ask.HomeProof;
  q.assertion = json::RawJson{std::string(AsText(ask.Assertion))};
  Result<HomePosted> posted = postHome(ctx, start.base.url, start.base.local, q);
  if (!posted) {
    if (Is(posted.error(), kErrHomeReplied)) return Fail(verdictOf(posted.error()));
    return Fail(posted.error());
  }
  const Time t = fed_.Now();
  Result<protocol::HomeApproval> said = homeBodyOf(posted->resp.signed_);
  if (!said || said->sub.empty())
    return Fail(Error::Wrap(kErrHomeVerdict, "the home's answer names no person"));
  // The try above took the org as the store does.
  const OrgID org = KORVEL_TRY(core::storeOrg(ask.Org.ID()));
  Floor floor = KORVEL_TRY(homeFloor(ctx, org, OrgID::Parse(ask.Home)));
  HomeCheck check = homeCheck(start, *posted, floor, said->sub, t);
  check.Fresh = true;
  check.Idp = ask.Idp;
  check.Key = ask.Key;
  Result<HomeBody> body = verifier_->Verify(ctx, check);
  if (!body) return Fail(verdictOf(body.error(), "the home's answer doesn't verify: "));
  if (body->Rev < floor.seen.rev) return Fail(verdictOf(kErrAnswerBeforeRevoke));
  // A verified answer is the home's own, signed under its id.
  const OrgID home = KORVEL_TRY(ids::Known<OrgID>("org id", ask.Home));
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::RaiseHomeSeen(
        ctx, tx, {.org_id = org, .home_org = home, .rev = body->Rev, .epoch = body->Epoch}));
    return Ok();
  }));
  return core::HomeAnswer{.Sub = said->sub,
                          .Status = body->Status,
                          .Envelope = std::move(posted->resp.signed_),
                          .Trust = std::move(posted->resp.trust),
                          .Request = ToBytes(posted->envelope),
                          .Iat = body->Iat,
                          .NotAfter = body->NotAfter,
                          .Policy = body->Policy,
                          .Rev = body->Rev,
                          .Epoch = body->Epoch,
                          .Asked = t};
}

}  // namespace korvel::grants
