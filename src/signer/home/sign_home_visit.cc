/*
 * Answers a person's first visit to another org: it checks the request's shape, then the evidence,
 * and then has the approval written under a lock. visitChecks turns the home proof and the passkey
 * tap into a person and a nonce, and an unused nonce goes on to writeHomeApproval with the
 * question. Refusals of shape aren't audited; those from the evidence checks onwards go through
 * refuse.
 */
#include "signer/home/sign_home_visit.h"

#include <mutex>

#include "base/gotext.h"
#include "base/home_ask_kind.h"
#include "base/mutex.h"
#include "signer/home/home_helpers.h"
#include "signer/home/sign_home_approval.h"
#include "store/db/access.h"

namespace korvel::signer {

namespace db = store::db;

Result<EnvelopeResp> SignHomeVisit(Service& s, const Context& ctx, const SignHomeVisitReq& req) {
  KORVEL_TRY(s.ready());
  std::string rid = requestID(req.request_id);
  if (req.home.empty() || req.aud.empty() || req.kid.empty() || req.req.empty() ||
      req.home == req.aud)
    return Fail(homeRefuse(
        "a first visit's question names the home org, another org, the key and the question"));
  Result<HomeAskKind> kind = ParseHomeAskKind(req.kind);
  if (!kind) return Fail(homeRefuse("kind {}", Quote(req.kind)));
  if (req.idp.iss.empty() || req.idp.sub.empty())
    return Fail(homeRefuse("a first visit is asked by the SSO identity the asking org verified"));
  if (req.home_proof.empty() || req.assertion.text.empty())
    return Fail(homeRefuse(
        "a first visit carries the device's home proof and a tap of the home passkey over it"));

  // The question as the answer repeats it; sub becomes the passkey's person.
  SignHomeApprovalReq q{.home = req.home,
                        .aud = req.aud,
                        .kid = req.kid,
                        .kind = req.kind,
                        .req = req.req,
                        .request_id = req.request_id};
  // q is captured by reference, so refusals after the passkey check also carry the person put in
  // q.sub below.
  auto refuse = [&](Error e) { return homeApprovalRefused(s, ctx, q, rid, true, std::move(e)); };

  Time now = s.now();
  Result<VisitEvidence> ev = visitChecks(s, ctx, req.home, req.aud, req.kid.Text(), req.idp,
                                         AsText(req.home_proof), req.assertion.text, now);
  if (!ev) return Fail(refuse(ev.error()));
  if (!ev->proof.passkey.empty())
    return Fail(
        refuse(homeRefuse("this home proof asks for a visit voucher, not a first visit's answer")));
  q.sub = ev->user;

  // Held through the signature and the audit row that spends the nonce.
  MutexLock hold(s.homeVisitMu);
  bool used = false;
  // This transaction ends before the approval is written, so the lock alone keeps two calls with
  // one proof from both finding the nonce unused.
  KORVEL_TRY(s.DB->InOrg(ctx, req.home, [&](store::Tx& tx) -> Status {
    used = KORVEL_TRY(
        db::SignerHomeProofNonceUsed(ctx, tx, {.org_id = req.home, .column2 = ev->proof.nonce}));
    return Ok();
  }));
  if (used) return Fail(refuse(homeRefuse("this home proof has already been answered")));
  return writeHomeApproval(s, ctx, q, *kind, homeVisit{.nonce = ev->proof.nonce, .idp = req.idp},
                           now, rid, refuse);
}

}  // namespace korvel::signer
