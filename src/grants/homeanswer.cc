// The home org's side of a home question: the question's form checked, the
// approval signed by this instance's signer, the issue recorded, and the
// signed answer with the home's trust document answered.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/home_ask_kind.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/core.h"
#include "grants/home_client.h"
#include "net/client.h"
#include "protocol/envelope.h"
#include "protocol/errors.h"
#include "signer/home/sign_home_approval.h"
#include "signer/home/sign_home_visit.h"
#include "signer/rpc/client.h"
#include "store/db/homeapproval.h"
#include "store/store.h"

namespace korvel::grants {

namespace db = store::db;

namespace {

// Applies to the device's request, the home proof and the tap's JSON text, each measured on its
// own. The test is >, so exactly 65,536 bytes pass and 65,537 are refused.
constexpr size_t kProofMax = 65536;

// The home's record that it answered the asking org about sub's key: the
// later notices go to the orgs it answered.
Status noteIssued(core::Core& c, const Context& ctx, const OrgID& org, const FedReq& q,
                  std::string_view sub, Time t) {
  // sub is passed beside q because a first visit's question has no sub: the form rules let it
  // carry only id, and the person is known only from the signer's answer. The row is written in
  // the home org's scope, with the asking org as aud.
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    return db::NoteHomeApprovalIssued(ctx, tx,
                                      {.org_id = org,
                                       .kid = q.key,
                                       .user_id = std::string(sub),
                                       .aud = q.from,
                                       .kind = q.kind,
                                       .last_asked = t});
  });
}

}  // namespace

// No value means the question verified and the caller goes on. Only the unauthenticated case gets
// a fixed word with 401; another failure is answered 403 with its own text, so that text reaches
// the asking org.
std::optional<HomeClient::HomeReply> HomeClient::fedRefusal(const Result<FedReq>& req) {
  if (req) return std::nullopt;
  if (Is(req.error(), protocol::kErrUnauthenticated))
    return HomeReply{.status = 401, .error = "unauthenticated"};
  return HomeReply{.status = 403, .error = req.error().text()};
}

// Looks only at its two arguments, so it can run before the signer or the store is touched. The
// rules run in order and the first one broken gives the answer: an oversized request on a first
// visit is "proof too large", not a wrongly formed visit.
std::optional<HomeClient::HomeReply> HomeClient::questionRefusal(const OrgID& org,
                                                                 const FedReq& q) {
  auto refuse = [](int status, std::string text) {
    return HomeReply{.status = status, .error = std::move(text)};
  };
  if (q.op != "home-approval") return refuse(400, "op");
  if (q.from == org.Text()) return refuse(400, "an org doesn't ask itself");
  // The comparison of sub and id demands exactly one of them. With neither it reads true == true
  // and with both false == false, and either is refused; sub alone gives false == true and goes
  // on.
  if (q.key.empty() || q.sub.empty() == !q.id.has_value() || !ParseHomeAskKind(q.kind))
    return refuse(400,
                  "a home-approval names key, kind (admin or tech) and either sub or, on a first "
                  "visit, id");
  if (q.proof.size() > kProofMax || q.home_proof.size() > kProofMax ||
      q.assertion.text.size() > kProofMax)
    return refuse(400, "proof too large");
  const bool tapped = !q.assertion.text.empty();
  // A first visit needs both the home proof and the tap and must leave the device's request empty,
  // so one wrong field of the three is enough to refuse it.
  if (q.id && (!q.proof.empty() || q.home_proof.empty() || !tapped))
    return refuse(400,
                  "a first visit carries the home proof and the home passkey's tap, and no "
                  "request");
  // The mirror of the rule above: a question that names sub may carry the device's request, which
  // may also be empty, but neither of the two visit fields.
  if (!q.id && (!q.home_proof.empty() || tapped))
    return refuse(400,
                  "a home proof and a home passkey's tap come only with a first visit's question "
                  "(id)");
  if (!q.req_hash.empty() || !q.statement.empty())
    return refuse(400,
                  "a request's hash and a statement come only with a first-use note "
                  "(home-first-use)");
  return std::nullopt;
}

// Steps run from cheap to lasting: verify the envelope, check the form, ask the signer, read the
// trust document, record the issue. Each failure ends the call with its own status, and only the
// last return carries signed bytes.
HomeClient::HomeReply HomeClient::answerHomeApproval(const Context& ctx, const OrgID& org,
                                                     std::string_view body) {
  auto refuse = [](int status, std::string text) {
    return HomeReply{.status = status, .error = std::move(text)};
  };
  Result<FedReq> req = fed_.VerifyFed(ctx, org, body);
  if (std::optional<HomeReply> bad = fedRefusal(req)) return std::move(*bad);
  // A reference into req, which must stay alive and unmoved until the reply is built.
  const FedReq& q = *req;
  if (std::optional<HomeReply> bad = questionRefusal(org, q)) return std::move(*bad);
  // Branches off before the check of home_signer_, since a visit needs a different signer
  // operation and has its own 501.
  if (q.id) return answerHomeVisit(ctx, org, body, q);
  if (!home_signer_->Signs(ctx))
    return refuse(501, "this controller's signer doesn't sign home approvals yet");
  // The body is opened a second time for its raw bytes. The signed answer carries their hash,
  // which ties it to this one question; hashing a re-encoded q could give other bytes and so
  // another hash.
  Result<protocol::Envelope> env = protocol::ParseEnvelope(body, kDocLimit);
  // A parse failure is carried over as raw's error, so the single test below covers both a bad
  // envelope and a bad body.
  Result<Bytes> raw = env ? env->Body() : Result<Bytes>(Fail(env.error()));
  if (!raw) return refuse(400, "bad body");
  Result<Bytes> signed_ = signHome(ctx, signer::SignHomeApprovalReq{.home = std::string(org),
                                                                    .aud = q.from,
                                                                    .kid = NamedKey(q.key),
                                                                    .sub = q.sub,
                                                                    .kind = q.kind,
                                                                    .req = protocol::BodyHash(*raw),
                                                                    .proof = q.proof});
  // The signer's own reason stays here.
  if (!signed_) return refuse(403, "the home's signer gave no answer");
  Result<Bytes> trust = fed_.currentTrust(ctx, org);
  if (!trust) return refuse(500, "reading the trust doc");
  // Recorded before the answer leaves. If the record fails, the signed approval is dropped and the
  // asker gets 500, so no org holds an answer from here that later notices would miss.
  if (!noteIssued(*Core, ctx, org, q, q.sub, fed_.Now())) return refuse(500, "recording the ask");
  return HomeReply{.status = 200, .signed_ = std::move(*signed_), .trust = std::move(*trust)};
}

// A first visit's question: the signer finds the person by the SSO
// identity and judges the home proof and the tap; the issue is recorded
// under the person the signer named.
HomeClient::HomeReply HomeClient::answerHomeVisit(const Context& ctx, const OrgID& org,
                                                  std::string_view body, const FedReq& q) {
  auto refuse = [](int status, std::string text) {
    return HomeReply{.status = status, .error = std::move(text)};
  };
  // Visits go straight to Core's signer and not through home_signer_, so a signer set with
  // SetHomeSigner has no part in them.
  if (!signerHasOp(ctx, "SignHomeVisit"))
    return refuse(501, "this controller's signer doesn't answer first visits yet");
  Result<protocol::Envelope> env = protocol::ParseEnvelope(body, kDocLimit);
  Result<Bytes> raw = env ? env->Body() : Result<Bytes>(Fail(env.error()));
  if (!raw) return refuse(400, "bad body");
  signer::EnvelopeResp resp;
  // A cached operation list can still say yes when no signer is set, so the pointer is tested
  // again here. That case becomes a failed Status and ends in the same 403 as a refusal by the
  // signer.
  Status signed_ =
      Core->Signer ? Core->Signer->Call(ctx, "SignHomeVisit",
                                        signer::SignHomeVisitReq{.home = std::string(org),
                                                                 .aud = q.from,
                                                                 .kid = NamedKey(q.key),
                                                                 .kind = q.kind,
                                                                 .req = protocol::BodyHash(*raw),
                                                                 .idp = *q.id,
                                                                 .home_proof = q.home_proof,
                                                                 .assertion = q.assertion},
                                        &resp)
                   : Status(Fail("grants: no signer for SignHomeVisit"));
  // The signer's own reason stays here.
  if (!signed_) return refuse(403, "the home's signer gave no answer");
  // The answer is read back only for its sub, which the record below needs. A signed answer that
  // can't be read is a 500, because the fault then lies on this side and not with the question.
  Result<protocol::HomeApproval> said = homeBodyOf(resp.envelope);
  if (!said) return refuse(500, "reading the signed answer");
  Result<Bytes> trust = fed_.currentTrust(ctx, org);
  if (!trust) return refuse(500, "reading the trust doc");
  if (!noteIssued(*Core, ctx, org, q, said->sub, fed_.Now()))
    return refuse(500, "recording the ask");
  return HomeReply{.status = 200, .signed_ = std::move(resp.envelope), .trust = std::move(*trust)};
}

// Opens the envelope, then its body, then the approval inside; the first step that fails returns
// its error.
Result<protocol::HomeApproval> HomeClient::homeBodyOf(std::span<const uint8_t> signed_answer) {
  protocol::Envelope env = KORVEL_TRY(protocol::ParseEnvelope(AsText(signed_answer), kDocLimit));
  Bytes body = KORVEL_TRY(env.Body());
  return protocol::ParseHomeApproval(AsText(body));
}

// Keeps only a reference, so the HomeClient constructor can pass *this before it has finished. The
// object must not be used after its HomeClient is gone.
HomeClient::coreHomeSigner::coreHomeSigner(HomeClient& home) : home_(home) {}

bool HomeClient::coreHomeSigner::Signs(const Context& ctx) {
  return home_.signerHasOp(ctx, "SignHomeApproval");
}

Result<Bytes> HomeClient::coreHomeSigner::Sign(const Context& ctx,
                                               const signer::SignHomeApprovalReq& req) {
  if (!home_.Core->Signer) return Fail("grants: no signer for SignHomeApproval");
  signer::EnvelopeResp resp;
  // A failed call returns here, so resp is read only after the signer answered.
  KORVEL_TRY(home_.Core->Signer->Call(ctx, "SignHomeApproval", req, &resp));
  return std::move(resp.envelope);
}

// Null brings back the default signer, so home_signer_ is never empty and answerHomeApproval calls
// it without a test. No lock is taken, so set it before questions are served.
void HomeClient::SetHomeSigner(std::shared_ptr<HomeApprovalSigner> signer) {
  home_signer_ = signer ? std::move(signer) : std::make_shared<coreHomeSigner>(*this);
}

// A hit in the cached list counts whatever its age; only a miss can lead to a new fetch. The lock
// is held just to copy and to store, never during the scan or the request, so a slow signer
// doesn't hold up other users of home_mu_.
bool HomeClient::signerHasOp(const Context& ctx, std::string_view op) {
  std::vector<std::string> ops;
  std::optional<Time> looked;
  {
    MutexLock lock(home_mu_);
    ops = ops_;
    looked = op_looked_;
  }
  auto has = [&](const std::vector<std::string>& v) {
    return std::find(v.begin(), v.end(), op) != v.end();
  };
  if (has(ops)) return true;
  const Time t = fed_.Now();
  // Misses are trusted for 60 seconds. With a look at 12:00:00, an absent operation is answered
  // false until 12:00:59 and fetched again from 12:01:00, so an upgraded signer is noticed without
  // a restart.
  if (looked && t - *looked < std::chrono::seconds(60)) return false;
  std::vector<std::string> fetched;
  if (Core->Signer && Core->Signer->HTTP) {
    Result<net::Response> got = Core->Signer->HTTP->Do(
        ctx.WithTimeout(std::chrono::seconds(5)), {.method = "GET",
                                                   .path = Core->Signer->Base + "/v1/signer/ops",
                                                   .read_at_most = kFedAnswerLimit});
    // Cleared on failure because a decode that stops halfway may have left entries behind.
    if (!got || got->status != 200 || !json::Unmarshal(got->body, &fetched)) fetched.clear();
  }
  {
    // A failed fetch is stored too, as an empty list with its time, so the next calls answer false
    // at once instead of each waiting up to five seconds. The time is the one taken before the
    // request. Two callers may fetch at once; the later one to store wins.
    MutexLock lock(home_mu_);
    ops_ = fetched;
    op_looked_ = t;
  }
  // Answers from this call's own list, as ops_ may already hold another caller's.
  return has(fetched);
}

}  // namespace korvel::grants
