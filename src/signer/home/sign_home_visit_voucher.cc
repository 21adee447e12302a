/*
 * Turns a person's home proof and passkey tap into a signed voucher addressed to another org.
 * visitChecks yields the user and the proof, a read in the home org yields the standing of the
 * key, and only then is the controller key used to seal the voucher. The nonce lookup, the
 * signature and the audit row run in that order under one mutex, because the audit row is what
 * marks the nonce as spent. Explicit refusals after the argument checks are audited too, under the
 * home org.
 */
#include "signer/home/sign_home_visit_voucher.h"

#include <mutex>

#include "base/json_impl.h"
#include "base/mutex.h"
#include "protocol/home_statement.h"
#include "signer/home/home_helpers.h"
#include "signer/instance_keys.h"
#include "signer/trust/backend_signer.h"
#include "store/db/access.h"

namespace korvel::signer {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct VoucherDetail {
  std::string aud;
  std::string sub;
  std::string home_proof_nonce;
  std::string passkey;
  int64_t iat = 0;
};
BOOST_DESCRIBE_STRUCT(VoucherDetail, (), (aud, sub, home_proof_nonce, passkey, iat))

struct VoucherRefused {
  std::string error;
  std::string aud;
};
BOOST_DESCRIBE_STRUCT(VoucherRefused, (), (error, aud))

}  // namespace

Result<EnvelopeResp> SignHomeVisitVoucher(Service& s, const Context& ctx,
                                          const SignHomeVisitVoucherReq& req) {
  KORVEL_TRY(s.ready());
  std::string rid = requestID(req.request_id);
  if (req.home.empty() || req.aud.empty() || req.kid.empty() || req.home == req.aud ||
      req.idp.iss.empty() || req.idp.sub.empty())
    return Fail(homeRefuse(
        "a visit voucher names the home org, another org, the key and the SSO identity signed in "
        "with there"));
  if (req.home_proof.empty() || req.assertion.text.empty())
    return Fail(
        homeRefuse("a visit voucher needs the home proof and a tap of the home passkey over it"));
  // Audits a refusal and hands the same error back, so a call site can return it directly. The row
  // is best effort: a failed write is dropped, and a home that doesn't parse as an org ID gets no
  // row. Errors passed up by KORVEL_TRY don't come through here.
  auto refused = [&](Error e) {
    VoucherRefused d{.error = e.text(), .aud = req.aud};
    if (Result<OrgID> home = textOrg(req.home))
      (void)s.audit(ctx, *home, "SignHomeVisitVoucher.refused", "", "home-visit", req.kid.Text(),
                    rid, json::RawJson{json::Marshal(d)});
    return e;
  };

  // One clock reading serves the evidence checks, the standing and the voucher's iat, so all three
  // speak of the same moment.
  Time now = s.now();
  Result<VisitEvidence> ev = visitChecks(s, ctx, req.home, req.aud, req.kid.Text(), req.idp,
                                         AsText(req.home_proof), req.assertion.text, now);
  if (!ev) return Fail(refused(ev.error()));
  if (ev->proof.passkey.empty())
    return Fail(refused(homeRefuse(
        "the home proof names no new passkey: a voucher binds the passkey made for {}", req.aud)));
  HomeStanding st;
  // The standing is asked for the user that visitChecks found, since the request itself has no
  // field for the home user.
  KORVEL_TRY(s.DB->InOrg(ctx, req.home, [&](store::Tx& tx) -> Status {
    st = KORVEL_TRY(homeStanding(
        ctx, tx, {.home = tx.Org(), .kid = req.kid, .sub = ev->user, .kind = HomeAskKind::kAdmin},
        now));
    return Ok();
  }));
  if (st.status != HomeStatus::kApproved)
    return Fail(refused(
        homeRefuse("the key isn't the person's approved admin key at home ({})", st.status)));

  // Held through the signature and the audit row that spends the nonce.
  MutexLock hold(s.homeVisitMu);
  bool used = false;
  // Of two requests with the same proof on this Service, the second waits for the mutex, then
  // finds the first one's audit row and is refused.
  KORVEL_TRY(s.DB->InOrg(ctx, req.home, [&](store::Tx& tx) -> Status {
    used = KORVEL_TRY(db::SignerHomeVisitVoucherNonceUsed(
        ctx, tx, {.org_id = req.home, .column2 = ev->proof.nonce}));
    return Ok();
  }));
  if (used) return Fail(refused(homeRefuse("this home proof has already been answered")));
  protocol::HomeVisitVoucher v{.pv = 1,
                               .home = req.home,
                               .sub = ev->user,
                               .idp = req.idp,
                               .aud = req.aud,
                               .kid = req.kid.Text(),
                               .passkey = ev->proof.passkey,
                               .nonce = ev->proof.nonce,
                               .iat = UnixMilli(now)};
  auto [ref, pub] = KORVEL_TRY(instanceKey(s, ctx, "controller"));
  backendSigner signer(s, ctx, std::nullopt, ref, pub);
  Result<protocol::Envelope> env = protocol::SealHomeVisitVoucher(signer, v);
  if (!env) return Fail(refused(homeRefuse("{}", env.error().text())));
  VoucherDetail d{.aud = req.aud,
                  .sub = v.sub,
                  .home_proof_nonce = v.nonce,
                  .passkey = v.passkey,
                  .iat = v.iat};
  // Unlike a refusal's row, this one must succeed: on failure the caller gets the error and no
  // envelope, so no voucher goes out with its nonce unrecorded.
  KORVEL_TRY(s.audit(ctx, KORVEL_TRY(textOrg(req.home)), "SignHomeVisitVoucher", ref, "home-visit",
                     req.kid.Text(), rid, json::RawJson{json::Marshal(d)}));
  return EnvelopeResp{.envelope = ToBytes(env->Marshal())};
}

}  // namespace korvel::signer
