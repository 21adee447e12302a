/*
 * Checks documents signed by a person's home org: approvals, notices, statements and visit
 * vouchers. Each verifier first refuses an incomplete question, then goes through signedAs, which
 * leads from the org's registry state to its trust doc, from there to a controller key, and from
 * that key to the envelope's signature. Only the verified body is parsed and compared with what
 * the caller asked, followed by the time checks. Nothing is remembered between calls: the highest
 * epoch and revocation seen so far come in as arguments, and the verified body and trust doc go
 * back to the caller.
 */
#include "fedtrust/fedtrust.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/home_ask_kind.h"
#include "protocol/envelope.h"

namespace korvel::fedtrust {

// One sentinel for each kind of refusal. Where refuse adds detail, the sentinel is wrapped, so
// match by identity and not by the text.
const Error kErrNotRegistered =
    NewError("fedtrust: the org isn't registered (with an allocation) in the Korvel registry");
const Error kErrNoController = NewError("fedtrust: the org has no controller in the registry");
const Error kErrNotAnchored =
    NewError("fedtrust: the trust doc isn't the org's, anchored in its registry owner key");
const Error kErrAnchorSignature =
    NewError("fedtrust: the trust doc isn't signed by the org's registry owner key");
const Error kErrBelowRegistryEpoch =
    NewError("fedtrust: the trust doc is older than the registered controller's");
const Error kErrBelowSeenEpoch =
    NewError("fedtrust: the trust doc is older than the one already seen");
const Error kErrNotController =
    NewError("fedtrust: not signed by a controller key of the org's trust doc");
// Also the answer for an envelope that doesn't parse or that has another purpose.
const Error kErrBadSignature =
    NewError("fedtrust: the signature doesn't verify as a home approval");
// Concerns the caller's arguments, and is given before the envelope is looked at.
const Error kErrAskIncomplete = NewError("fedtrust: the caller's own question is incomplete");
const Error kErrOtherOrg = NewError("fedtrust: the home approval is for another org");
const Error kErrOtherHome = NewError("fedtrust: the home approval is from another home org");
const Error kErrOtherPerson = NewError("fedtrust: the home approval is about another person");
const Error kErrOtherKey = NewError("fedtrust: the home approval is about another key");
const Error kErrOtherKind = NewError("fedtrust: the home approval is of another kind");
const Error kErrOtherRequest = NewError("fedtrust: the home approval doesn't answer this request");
const Error kErrOtherIdentity =
    NewError("fedtrust: the home approval links another SSO identity than the one asked about");
const Error kErrNoFirstVisit =
    NewError("fedtrust: the home approval doesn't say how the home vouched for this first visit");
const Error kErrFutureDated = NewError("fedtrust: the home approval is dated in the future");
const Error kErrPastCap = NewError("fedtrust: the home approval runs past the 60-minute cap");
const Error kErrLapsed = NewError("fedtrust: the home approval has lapsed");
const Error kErrNotFresh = NewError("fedtrust: the home approval isn't fresh");
const Error kErrBelowRevFloor =
    NewError("fedtrust: the home approval is older than a revocation already seen");
// The one refusal that carries the verified Answer or Statement with it.
const Error kErrNotApproved = NewError("fedtrust: the home org says the device isn't approved");
const Error kErrKeyNotListed =
    NewError("fedtrust: the home statement doesn't list the key that signed the request");
const Error kErrKindNotListed =
    NewError("fedtrust: the home statement's key isn't approved for this kind of work");
const Error kErrVoucherMismatch = NewError("fedtrust: the visit voucher isn't for this visit");

namespace {

// The purpose is compared with the envelope's p, so a statement can't be passed off as an approval
// or a voucher. Notices share "home-approval" and are told apart by their empty req.
constexpr std::string_view kPurposeApproval = "home-approval";
constexpr std::string_view kPurposeStatement = "home-statement";
constexpr std::string_view kPurposeVisit = "home-visit";
constexpr std::string_view kStatusApproved = "approved";
constexpr auto kSkew = std::chrono::seconds(120);  // future dating and freshness
constexpr int64_t kCapMs = 3'600'000;              // the longest validity
// As long as the cap, so a notice lapses by its own not_after and never earlier because of this
// value.
constexpr auto kNoticeTTL = std::chrono::seconds(3600);

// "<sentinel>: <detail>", wrapping the sentinel.
Error refuse(const Error& sentinel, std::string_view detail) {
  return Error::Wrap(sentinel, detail);
}

// iat later than now + 120 s. Exact in whole milliseconds: now's fraction of
// a millisecond can't carry iat across the bound.
bool FutureDated(int64_t iat, Time now) {
  // The iat is read from the signed body and can be any 64-bit number, hence the wide type. With
  // now at 1,000,000 ms, an iat of 1,120,000 still passes and 1,120,001 is refused.
  return static_cast<__int128>(iat) > static_cast<__int128>(UnixMilli(now)) + 120'000;
}

bool KindOK(std::string_view kind) { return ParseEnum<HomeAskKind>(kind).has_value(); }

Status RevFloor(int64_t rev, int64_t floor) {
  // Equal passes: with floor 5, rev 5 is accepted and rev 4 refused.
  if (rev < floor)
    return Fail(refuse(kErrBelowRevFloor, fmt::format("rev {}, already seen {}", rev, floor)));
  return Ok();
}

// Now minus iat at most 120 s; iat is known not to be future-dated.
Status FreshAt(int64_t iat, Time now) {
  // An age of exactly 120 s is still fresh. A future iat gives a negative age and would pass too,
  // so the FutureDated check has to come first, directly or through timesOf.
  if (now - FromUnixMilli(iat) > kSkew) return Fail(kErrNotFresh);
  return Ok();
}

// The trust and envelope check every verifier shares.
Result<Signed> signedAs(const registry::OrgState* org, std::string_view org_id,
                        std::string_view purpose, std::string_view envelope, int64_t seen_epoch,
                        std::string_view trust, Time now) {
  // Has to come first: it refuses a null org, which the next lines dereference.
  KORVEL_TRY(Registered(org));
  protocol::TrustDoc doc = KORVEL_TRY(AnchoredTrust(*org, org_id, trust));
  KORVEL_TRY(EpochFloor(*org, doc, seen_epoch));
  Result<protocol::Envelope> env = protocol::ParseEnvelope(envelope, kAnswerLimit);
  if (!env) return Fail(refuse(kErrBadSignature, env.error().text()));
  // The kid isn't verified yet, but it only selects among the keys of a trust doc that is. A wrong
  // kid leads to no key or to one that the signature doesn't match.
  Result<protocol::PublicKey> key = doc.ControllerKey(env->kid, now);
  if (!key) return Fail(kErrNotController);
  if (env->p != purpose) return Fail(kErrBadSignature);
  Result<Bytes> body = env->Verify(*key);
  if (!body) return Fail(kErrBadSignature);
  // Callers parse these bytes, the ones the signature was checked over, and nothing else from the
  // envelope.
  return Signed{std::move(*body), std::move(doc)};
}

}  // namespace

Status Registered(const registry::OrgState* org) {
  // A registered org without an allocation, or with broken set, is treated like an unknown one.
  if (!org || !org->allocation || !org->broken.empty()) return Fail(kErrNotRegistered);
  return Ok();
}

Result<protocol::TrustDoc> AnchoredTrust(const registry::OrgState& org, std::string_view org_id,
                                         std::string_view trust) {
  protocol::ParsedTrustDoc parsed = KORVEL_TRY(protocol::ParseTrustDoc(trust));
  // The owner key is built from the registry's record, never from the trust doc, which would
  // otherwise vouch for itself. The extra parentheses keep the macro from splitting its argument
  // at the commas inside the braces.
  protocol::PublicKey owner =
      KORVEL_TRY((protocol::TrustKey{org.owner.kid, org.owner.alg, org.owner.pub, {}}.PublicKey()));
  // The doc must name both this org and this owner key, so another org's properly signed doc is
  // refused here.
  if (parsed.doc.org != org_id || parsed.doc.anchor.kid != owner.Kid())
    return Fail(kErrNotAnchored);
  if (parsed.env.p != "trust" || !parsed.env.Verify(owner)) return Fail(kErrAnchorSignature);
  return std::move(parsed.doc);
}

Status EpochFloor(const registry::OrgState& org, const protocol::TrustDoc& doc, int64_t seen) {
  // Without a controller the registry gives no lowest epoch to hold the doc to, so this is a
  // refusal and not a pass.
  if (!org.controller) return Fail(kErrNoController);
  if (doc.epoch < org.controller->epoch)
    return Fail(refuse(kErrBelowRegistryEpoch, fmt::format("epoch {}, the registry names {}",
                                                           doc.epoch, org.controller->epoch)));
  // The second floor catches a rollback that the registry doesn't show yet: with 4 registered and
  // 6 already seen, epoch 5 passes the check above and fails here, while 6 passes.
  if (doc.epoch < seen)
    return Fail(
        refuse(kErrBelowSeenEpoch, fmt::format("epoch {}, already seen {}", doc.epoch, seen)));
  return Ok();
}

Result<Signed> VerifySigned(const registry::OrgState* org, std::string_view org_id,
                            std::string_view purpose, std::string_view envelope, int64_t seen_epoch,
                            std::string_view trust, Time now) {
  // The general entry, for a purpose the caller names. It returns the raw body, so parsing it and
  // checking its times and fields is up to the caller.
  if (org_id.empty() || purpose.empty()) return Fail(kErrAskIncomplete);
  return signedAs(org, org_id, purpose, envelope, seen_epoch, trust, now);
}

Result<Time> timesOf(int64_t iat, int64_t not_after, Duration ttl, Time now) {
  // Compared in milliseconds first, so that no signed value is converted to
  // an instant before it is known to be near now.
  if (FutureDated(iat, now)) return Fail(kErrFutureDated);
  // Exactly 60 minutes is allowed. The span is measured from iat, not from now, and in 128 bits
  // because the difference of two extreme values would overflow 64.
  if (static_cast<__int128>(not_after) - iat > kCapMs) return Fail(kErrPastCap);
  const Time issued = FromUnixMilli(iat);
  // An iat up to 120 s ahead is tolerated but mustn't lengthen the TTL, so that then counts from
  // now. For example, issued at 12:00 with a TTL of 30 minutes and a not_after of 12:50, the end
  // is 12:30.
  const Time start = std::min(issued, now);
  const Time end = std::min(start + std::chrono::duration_cast<std::chrono::microseconds>(ttl),
                            FromUnixMilli(not_after));
  // The end is exclusive: at that very instant the approval has lapsed.
  if (!(now < end)) return Fail(kErrLapsed);
  return end;
}

namespace {

// signedAs with purpose "home-approval", then the approval's own reading.
Result<std::pair<protocol::HomeApproval, protocol::TrustDoc>> signedApproval(
    const registry::OrgState* home, std::string_view home_org, std::string_view envelope,
    int64_t seen_epoch, std::string_view trust, Time now) {
  Signed s =
      KORVEL_TRY(signedAs(home, home_org, kPurposeApproval, envelope, seen_epoch, trust, now));
  protocol::HomeApproval body = KORVEL_TRY(protocol::ParseHomeApproval(AsText(s.Body)));
  return std::pair{std::move(body), std::move(s.Trust)};
}

}  // namespace

Result<Answer> VerifyHomeApproval(const registry::OrgState* home, std::string_view envelope,
                                  std::string_view trust, const ApprovalAsk& ask) {
  // A blank in the question could match a blank in the body. An empty Req, above all, would let a
  // notice through as an answer.
  if (ask.Aud.empty() || ask.Home.empty() || ask.Sub.empty() || ask.Req.empty() ||
      !ask.Key.Validate() || ask.TTL <= Duration::zero() || !KindOK(ask.Kind))
    return Fail(kErrAskIncomplete);
  auto [body, doc] =
      KORVEL_TRY(signedApproval(home, ask.Home, envelope, ask.SeenEpoch, trust, ask.Now));
  if (body.aud != ask.Aud) return Fail(kErrOtherOrg);
  if (body.home != ask.Home) return Fail(kErrOtherHome);
  if (body.sub != ask.Sub) return Fail(kErrOtherPerson);
  if (body.kind != ask.Kind) return Fail(kErrOtherKind);
  if (body.req != ask.Req) return Fail(kErrOtherRequest);
  if (body.key.kid != ask.Key.Kid()) return Fail(kErrOtherKey);
  // Asked only when the caller links an SSO identity; the home must then name the same one and
  // also fill in first.
  if (ask.Idp) {
    if (!body.idp || body.idp->iss != ask.Idp->iss || body.idp->sub != ask.Idp->sub)
      return Fail(kErrOtherIdentity);
    if (body.first.empty()) return Fail(kErrNoFirstVisit);
  }
  Time until = KORVEL_TRY(timesOf(body.iat, body.not_after, ask.TTL, ask.Now));
  if (ask.Fresh) KORVEL_TRY(FreshAt(body.iat, ask.Now));
  KORVEL_TRY(RevFloor(body.rev, ask.RevFloor));
  // The status is looked at last, so a "not approved" answer has passed every other check and the
  // caller can act on its contents.
  Answer a{std::move(body), std::move(doc), until};
  if (a.Body.status == kStatusApproved) return a;
  // Built before the move below, which empties a.
  std::string text = kErrNotApproved.text() + ": " + a.Body.status;
  return Fail(Error::Typed(std::move(text), std::move(a), {kErrNotApproved}));
}

Result<Notice> VerifyHomeNotice(const registry::OrgState* home, std::string_view envelope,
                                std::string_view trust, std::string_view aud,
                                std::string_view home_org, int64_t seen_epoch, int64_t rev_floor,
                                Time now) {
  if (aud.empty() || home_org.empty()) return Fail(kErrAskIncomplete);
  auto [body, doc] = KORVEL_TRY(signedApproval(home, home_org, envelope, seen_epoch, trust, now));
  if (body.aud != aud) return Fail(kErrOtherOrg);
  if (body.home != home_org) return Fail(kErrOtherHome);
  // A notice answers no request. This keeps an approval given for a request from being taken for
  // one.
  if (!body.req.empty()) return Fail(kErrOtherRequest);
  // Called for its refusals; the end it works out isn't returned. The body's status isn't checked
  // either, so the caller must read it.
  KORVEL_TRY(timesOf(body.iat, body.not_after, kNoticeTTL, now));
  KORVEL_TRY(RevFloor(body.rev, rev_floor));
  return Notice{std::move(body), std::move(doc)};
}

Result<Statement> VerifyHomeStatement(const registry::OrgState* home, std::string_view envelope,
                                      std::string_view trust, const StatementAsk& ask) {
  if (ask.Home.empty() || ask.Sub.empty() || !ask.Key.Validate() || ask.TTL <= Duration::zero() ||
      !KindOK(ask.Kind))
    return Fail(kErrAskIncomplete);
  Signed s = KORVEL_TRY(
      signedAs(home, ask.Home, kPurposeStatement, envelope, ask.SeenEpoch, trust, ask.Now));
  protocol::HomeStatement body = KORVEL_TRY(protocol::ParseHomeStatement(AsText(s.Body)));
  if (body.home != ask.Home) return Fail(kErrOtherHome);
  if (body.sub != ask.Sub) return Fail(kErrOtherPerson);
  const std::string kid = ask.Key.Kid();
  // A statement covers several keys, and the first entry with the kid decides. Kinds and status
  // are then read from that entry.
  auto key = std::find_if(body.keys.begin(), body.keys.end(),
                          [&](const protocol::HomeStatementKey& k) { return k.kid == kid; });
  if (key == body.keys.end()) return Fail(kErrKeyNotListed);
  if (std::find(key->kinds.begin(), key->kinds.end(), ask.Kind) == key->kinds.end())
    return Fail(refuse(kErrKindNotListed, ask.Kind));
  Time until = KORVEL_TRY(timesOf(body.iat, body.not_after, ask.TTL, ask.Now));
  if (ask.Fresh) KORVEL_TRY(FreshAt(body.iat, ask.Now));
  KORVEL_TRY(RevFloor(body.rev, ask.RevFloor));
  // Copied before body is moved from, because key points into body.keys.
  protocol::HomeStatementKey matched = *key;
  Statement out{std::move(body), std::move(matched), std::move(s.Trust), until};
  if (out.Key.status == kStatusApproved) return out;
  std::string text = kErrNotApproved.text() + ": " + out.Key.status;
  return Fail(Error::Typed(std::move(text), std::move(out), {kErrNotApproved}));
}

Result<Voucher> VerifyHomeVisitVoucher(const registry::OrgState* home, std::string_view envelope,
                                       std::string_view trust, const VoucherAsk& ask, Time now) {
  // Each of these is compared with the body below, so none may be blank.
  if (ask.Org.empty() || ask.Home.empty() || ask.Idp.iss.empty() || ask.Idp.sub.empty() ||
      ask.Kid.empty() || ask.Passkey.empty() || ask.Nonce.empty())
    return Fail(kErrAskIncomplete);
  Signed s =
      KORVEL_TRY(signedAs(home, ask.Home, kPurposeVisit, envelope, ask.SeenEpoch, trust, now));
  protocol::HomeVisitVoucher body = KORVEL_TRY(protocol::ParseHomeVisitVoucher(AsText(s.Body)));
  if (body.aud != ask.Org.Text()) return Fail(refuse(kErrVoucherMismatch, "for another org"));
  if (body.home != ask.Home) return Fail(kErrOtherHome);
  if (body.idp.iss != ask.Idp.iss || body.idp.sub != ask.Idp.sub) return Fail(kErrOtherIdentity);
  if (body.kid != ask.Kid.Text()) return Fail(kErrOtherKey);
  if (body.passkey != ask.Passkey) return Fail(refuse(kErrVoucherMismatch, "for another passkey"));
  if (body.nonce != ask.Nonce) return Fail(refuse(kErrVoucherMismatch, "for another request"));
  // A voucher is judged by its iat alone. One dated 12:00:00 is accepted from 11:58:00 up to and
  // including 12:02:00.
  if (FutureDated(body.iat, now)) return Fail(kErrFutureDated);
  KORVEL_TRY(FreshAt(body.iat, now));
  return Voucher{std::move(body), std::move(s.Trust)};
}

}  // namespace korvel::fedtrust
