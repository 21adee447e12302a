/*
 * Serves a person's own home org with statements about their keys and with visit vouchers, both
 * signed by the signer. Each request first passes atOwnHome, then goes through signerCall, and the
 * returned envelope is opened and compared with what was asked before it is handed out. A voucher
 * takes one more step: a transaction that reads the trust document and records the approval
 * issued. AtHomeFederation exposes the statement path through the federation port.
 */
#include "core/identity/homestatement.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/home_status.h"
#include "base/json.h"
#include "core/identity/carried.h"
#include "core/identity/homeof.h"
#include "core/org/trust.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "protocol/home_proof.h"
#include "signer/custody/errors.h"
#include "signer/home/sign_home_statement.h"
#include "signer/home/sign_home_visit_voucher.h"
#include "signer/rpc/client.h"
#include "signer/rpc/controller_signer.h"
#include "store/db/homeapproval.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// A voucher counts for two minutes at the org visited.
constexpr int64_t kVoucherLifeMs = 120'000;

// The body of an envelope of at most limit bytes.
Result<Bytes> envelopeBody(std::span<const uint8_t> envelope, size_t limit) {
  protocol::Envelope env = KORVEL_TRY(protocol::ParseEnvelope(envelope, limit));
  return env.Body();
}

}  // namespace

Error notAtOwnHome() {
  return statementRefusal("a home statement comes from your home org, not this one");
}

Status atOwnHome(Core& c, const Context& ctx, const OrgID& org, const PersonID& user) {
  Error refusal = notAtOwnHome();
  Result<HomeOfAccount> h = homeOf(c, ctx, user);
  if (!h) {
    // An unknown account gets the same refusal as one whose home is elsewhere, so the answer
    // doesn't tell the two apart. Other read errors keep their own kind.
    if (Is(h.error(), store::kErrNoRows)) return Fail(refusal);
    return Fail(h.error());
  }
  // Both halves count: an account whose home is this org but which has a subject at home, say
  // "sub-at-home", is a visiting one and is refused.
  if (h->Home == org.Text() && h->Sub.empty()) return Ok();
  return Fail(refusal);
}

Result<Bytes> signerCall(Core& c, const Context& ctx, std::string_view op,
                         std::string request_json) {
  if (!c.Signer) return Fail(fmt::format("core: no signer for {}", op));
  signer::EnvelopeResp resp;
  // The callback decodes into resp by reference, so resp is read only once the call has returned
  // without an error.
  Status st = c.Signer->CallJson(ctx, op, std::move(request_json), [&](std::string_view body) {
    return json::Unmarshal(body, &resp);
  });
  if (st) return std::move(resp.envelope);
  // Only the signer's own refusal changes kind here. Turning other errors into refusals too would
  // make a failed call look like a decision of the home.
  if (Is(st.error(), signer::kErrHomeApprovalRefused))
    return Fail(statementRefusal(fmt::format("the home won't state it: {}", st.error().text())));
  return Fail(st.error());
}

Result<protocol::HomeStatement> openHomeStatement(std::span<const uint8_t> envelope) {
  Bytes body = KORVEL_TRY(envelopeBody(envelope, protocol::kDocLimit));
  return protocol::ParseHomeStatement(AsText(body));
}

Result<HomeStatementAnswer> HomeStatement(Core& c, const Context& ctx, const OrgID& org,
                                          const PersonID& user, const std::optional<KeyID>& kid) {
  KORVEL_TRY(atOwnHome(c, ctx, org, user));
  // The same value goes into the request and into the lookup in the answer, so the key checked is
  // the key asked for.
  const NamedKey asked(kid);
  Bytes env = KORVEL_TRY(signerCall(c, ctx, "SignHomeStatement",
                                    json::Marshal(signer::SignHomeStatementReq{
                                        .home = org.Text(), .kid = asked, .sub = user.Text()})));
  protocol::HomeStatement st = KORVEL_TRY(openHomeStatement(env));
  const protocol::HomeStatementKey* key = st.Key(asked.Text());
  if (!key || st.sub != user.Text())
    return Fail("core: the home's signer stated another key or person");
  // A word no home status names is no approval either; the refusal names it.
  if (ParseEnum<HomeStatus>(key->status) != HomeStatus::kApproved)
    return Fail(statementRefusal(
        fmt::format("this key is {} at home: an approved key gets a home statement", key->status)));
  // The last use of key comes before this move of st, from which it was looked up. The envelope
  // goes out as the signer returned it, beside its parsed form.
  return HomeStatementAnswer{
      .envelope = std::move(env),
      .statement = std::make_shared<const protocol::HomeStatement>(std::move(st))};
}

Result<Bytes> HomeTrust(Core& c, const Context& ctx, const OrgID& org) {
  Bytes out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    CurrentTrust cur = KORVEL_TRY(currentTrust(ctx, tx));
    out = std::move(cur.envelope);
    return Ok();
  }));
  return out;
}

Result<HomeVoucherResult> HomeVisitVoucher(Core& c, const Context& ctx, const OrgID& org,
                                           const PersonID& user, const KeyID& kid,
                                           std::span<const uint8_t> proof,
                                           std::string_view assertion, std::string_view iss,
                                           std::string_view sub) {
  const std::string& o = org.Text();
  const std::string& u = user.Text();
  const std::string& k = kid.Text();
  KORVEL_TRY(atOwnHome(c, ctx, org, user));
  // The proof is read only to know what it asks; the signer checks it.
  Result<protocol::Envelope> penv = protocol::ParseEnvelope(proof, protocol::kRequestLimit);
  // Gathers a failure of the envelope, its body or the proof into one result, so all three give
  // the same refusal. penv stays outside because its kid is needed below.
  Result<protocol::HomeProof> hp = [&]() -> Result<protocol::HomeProof> {
    if (!penv) return Fail(penv.error());
    Bytes body = KORVEL_TRY(penv->Body());
    return protocol::ParseHomeProof(AsText(body));
  }();
  if (!hp)
    return Fail(statementRefusal(fmt::format("the home proof isn't one: {}", hp.error().text())));
  // The key is named both on the envelope and inside the proof, and both must match. A value in hp
  // implies one in penv, so reading penv->kid is sound here.
  if (hp->kid != k || penv->kid != k || hp->home != o)
    return Fail(statementRefusal("the home proof isn't this key's, for this home"));
  if (hp->passkey.empty())
    return Fail(statementRefusal("a voucher's home proof names the new passkey"));
  if (iss.empty() || sub.empty())
    return Fail(
        statementRefusal("a voucher names the SSO identity you signed in with at the client"));

  // The request doesn't carry the user, and the visited org comes from the proof, so the answer
  // has to be compared with both below.
  Bytes env = KORVEL_TRY(signerCall(c, ctx, "SignHomeVisitVoucher",
                                    json::Marshal(signer::SignHomeVisitVoucherReq{
                                        .home = o,
                                        .aud = hp->aud,
                                        .kid = kid,
                                        .idp = {.iss = std::string(iss), .sub = std::string(sub)},
                                        .home_proof = Bytes(proof.begin(), proof.end()),
                                        .assertion = json::RawJson{std::string(assertion)}})));
  Bytes body = KORVEL_TRY(envelopeBody(env, protocol::kDocLimit));
  protocol::HomeVisitVoucher v = KORVEL_TRY(protocol::ParseHomeVisitVoucher(AsText(body)));
  if (v.sub != u || v.kid != k || v.aud != hp->aud || v.home != o)
    return Fail("core: the home's signer vouched for another person, key or org");

  // Recorded only now, beside the read of the document handed out with it.
  Bytes trust;
  // The read and the record share one transaction, and an error from it returns before the voucher
  // is handed out.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    CurrentTrust cur = KORVEL_TRY(currentTrust(ctx, tx));
    trust = std::move(cur.envelope);
    return db::NoteHomeApprovalIssued(ctx, tx,
                                      {.org_id = org,
                                       .kid = k,
                                       .user_id = v.sub,
                                       .aud = v.aud,
                                       .kind = "admin",
                                       .last_asked = Clock(c)});
  }));
  // The end counts from the voucher's own iat, not from this instance's clock: an iat of 1,000,000
  // gives 1,120,000.
  return HomeVoucherResult{.voucher = B64UrlEncode(env),
                           .home_trust = B64UrlEncode(trust),
                           .not_after = v.iat + kVoucherLifeMs};
}

Result<HomeStatementAnswer> AtHomeFederation::HomeStatement(const Context& ctx, const OrgID& org,
                                                            const PersonID& user,
                                                            const KeyID& kid) const {
  // The qualifier is needed: inside the class the plain name finds this method, not the free
  // function.
  return core::HomeStatement(c_, ctx, org, user, kid);
}

void InstallHomeStatements(Core& c) {
  // A port installed earlier is kept, so a second call changes nothing. The new object holds a
  // reference to c, so no copy of the pointer may be used after c is gone.
  if (c.Home == ports::NoHomeFederation()) c.Home = std::make_shared<AtHomeFederation>(c);
}

}  // namespace korvel::core
