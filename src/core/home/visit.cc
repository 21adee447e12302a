/*
 * Admits a person to an org they visit when their home org vouches for them, and creates or
 * extends their visiting account there. VisitJSON decodes the verified body for Visit, which
 * settles the visited org, the SSO claims, the home org named by the matched rules and the new
 * passkey before weighing the home's word. That word is a voucher in the request, checked by
 * visitVoucher, or an answer asked of the home; both end as a HomeAnswer. visitAccount then writes
 * the account in one transaction, and the notice follows it. One request nonce ties the token, the
 * passkey and the voucher together.
 */
#include "core/home/visit.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "auth/approval.h"
#include "auth/oidc.h"
#include "auth/passkey.h"
#include "base/gotext.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/identity_key_state.h"
#include "base/ids.h"
#include "base/random.h"
#include "core/identity/access.h"
#include "core/identity/browser.h"
#include "core/identity/homeof.h"
#include "core/identity/people.h"
#include "core/org/orgs.h"
#include "core/people/sso_roles.h"
#include "core/ports/home_federation.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "protocol/home_statement.h"
#include "protocol/verify.h"
#include "store/db/homeapproval.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// What the caller of a visit the home didn't vouch for is told; the why
// stays in this org's audit.
constexpr std::string_view kNotVouched =
    "your home org didn't vouch for this computer here: sign in to your home org once on this "
    "computer, then visit again (this org's Admins can see why)";

// Audits a visit refused for the home's word (or for naming no single home
// org) in its own transaction, then refuses with the fixed text.
Error visitRefused(Core& c, const Context& ctx, std::string_view org, std::string_view kid,
                   std::string_view home, const auth::OIDCClaims& claims, std::string_view why) {
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    boost::json::object d{
        {"home_org", home}, {"issuer", claims.Issuer}, {"ident", ssoIdent(claims)}, {"why", why}};
    AuditJSON(ctx, tx, fmt::format("device:{}", kid), "person.visit.refused", kid,
              boost::json::serialize(d));
    return Ok();
  });
  // If the audit line can't be written, the caller gets that error in place of the fixed text, so
  // a refusal is not reported as recorded when it wasn't.
  if (!st) return Error::Wrapped("auditing a refused visit: " + st.error().text(), st.error());
  return Refusef("{}", kNotVouched);
}

// The new passkey over the request's nonce, for this instance's relying party.
Result<auth::Credential> visitCredential(Core& c, const VisitReq& req) {
  // The passkey challenge is derived from the request's nonce, so a registration made over another
  // nonce doesn't verify here.
  Result<Bytes> challenge = auth::RequestChallenge(req.nonce);
  if (!challenge) return Fail(Refusef("nonce: {}", challenge.error().text()));
  Result<auth::Credential> cred = auth::VerifyRegistration(
      c.Access.RP.id, c.Access.RP.origins, AsBytes(req.registration.text), *challenge);
  if (!cred) return Fail(Error::Wrap(kErrRefused, cred.error().text()));
  // The handle comes from the request, as VerifyRegistration is not given one. UserID stays unset
  // until visitAccount knows the account.
  cred->UserHandle = req.user_handle;
  return cred;
}

// The home org the matched rules name and the rules naming it; the why of
// a refusal when they name none or two.
struct homeRules {
  // Either home and rules are filled or why is, not both: callers test why first and may then rely
  // on home being non-empty.
  std::string home;
  std::vector<auth::Rule> rules;
  std::string why;
};
// Rules without a home org are skipped, so their roles play no part in the visit. For example,
// rules naming home A, no home, and A again give home A with two rules; adding one that names B
// gives just a why, with the rules gathered so far dropped.
homeRules rulesHome(const std::vector<auth::Rule>& matched) {
  homeRules out;
  for (const auth::Rule& r : matched) {
    if (r.home_org.empty()) continue;
    if (!out.home.empty() && r.home_org != out.home)
      return {.why = "the sign-in matches rules naming two home orgs"};
    out.home = r.home_org;
    out.rules.push_back(r);
  }
  if (out.home.empty()) out.why = "no rule the sign-in matches names a home org";
  return out;
}

// Whether the account may take the token's identity: false when it holds
// it already. Another person's identity, or another subject at an issuer
// the account has, is refused.
Result<bool> visitIdentity(const Context& ctx, store::Tx& tx, std::string_view user,
                           const auth::OIDCClaims& claims) {
  // Looks from both sides: who holds this identity, then which identities the account holds. An
  // account holding (issuer 1, subject a) gets false for that same pair, a refusal for (issuer 1,
  // subject b), and true for (issuer 2, subject c) if nobody else here has it.
  Result<db::User> holder =
      db::GetUserByIdentity(ctx, tx, {.issuer = claims.Issuer, .subject = claims.Subject});
  if (holder && holder->id != user)
    return Fail(
        Error::Wrap(kErrConflict, "this SSO identity already belongs to another person here"));
  // No row means the identity is free; any other lookup error must stop the visit rather than be
  // taken for a free identity.
  if (!holder && !Is(holder.error(), store::kErrNoRows)) return Fail(holder.error());
  auto ids = KORVEL_TRY(db::ListUserIdentities(ctx, tx, NamedPerson(user)));
  for (const auto& id : ids) {
    if (id.issuer != claims.Issuer) continue;
    if (id.subject != claims.Subject)
      return Fail(Refusef("another identity at this issuer is already this visiting account's"));
    return false;
  }
  return true;
}

// Inserts a new visiting account of home for the person home names sub.
Status visitInsert(const Context& ctx, store::Tx& tx, VisitResp& out, std::string_view sub,
                   const auth::OIDCClaims& claims) {
  // The identifier from the sign-in also serves as the display name when the token gives none,
  // which is why it is worked out first.
  out.ident = ssoIdent(claims);
  out.name = claims.Name.empty() ? out.ident : claims.Name;
  if (out.ident.empty())
    return Fail(Refusef("your sign-in gives no email or user name to know you by here"));
  Error taken =
      Error::Wrap(kErrConflict, fmt::format("the identifier {} is taken", Quote(out.ident)));
  Result<bool> held =
      db::IdentTaken(ctx, tx, {.home_org = NamedOrg(out.home_org), .lower = out.ident});
  if (!held) return Fail(Error::Join({held.error(), taken}));
  if (*held) return Fail(taken);
  // An absent email is stored as no value rather than as an empty string.
  std::optional<std::string> email;
  if (!claims.Email.empty()) email = claims.Email;
  return db::InsertVisitor(ctx, tx,
                           {.id = out.user,
                            .display_name = out.name,
                            .email = email,
                            .home_org = out.home_org,
                            .ident = out.ident,
                            .home_sub = std::string(sub)});
}

// What Visit settled before the transaction. The org here is the resolved id, whereas req.org may
// still be a handle, and the rules are just those naming the home.
struct visitFacts {
  std::string org;
  std::string home;
  HomeAskKind kind{};
  std::optional<IdentityKeyKind> key_kind;
  std::vector<auth::Rule> rules;
};

// Makes or extends the visiting account in one transaction of the visited
// org, audit line included.
Result<VisitResp> visitAccount(Core& c, const Context& ctx, const protocol::Verified& v,
                               const VisitReq& req, const visitFacts& f,
                               const auth::OIDCClaims& claims, auth::Credential cred,
                               const HomeAnswer& answer) {
  const std::string& kid = v.Env.kid;
  VisitResp out;
  KORVEL_TRY(c.DB->InOrg(ctx, f.org, [&](store::Tx& tx) -> Status {
    // Starting from a fresh response inside the transaction body keeps added_device false and
    // roles empty until this run sets them.
    out = VisitResp{.home_org = f.home, .kind = Text(f.kind)};
    KORVEL_TRY(acceptKey(ctx, tx, v, f.key_kind));
    // The account is keyed by the home org and the home's own name for the person, not by the SSO
    // subject. A second computer of the same person therefore finds the first visit's row even if
    // the key and passkey are new.
    Result<db::User> have =
        db::GetVisitorByHomeSub(ctx, tx, {.home_org = f.home, .home_sub = answer.Sub});
    if (have) {
      out.user = have->id;
      out.name = have->display_name;
      out.ident = have->ident;
      out.added_device = true;
    } else if (Is(have.error(), store::kErrNoRows)) {
      out.user = NewID("usr");
    } else {
      return Fail(have.error());
    }
    // Runs before any insert for the account, so a conflicting identity is refused first. For an
    // id just made by NewID no identities are listed, and the result rests on whether someone else
    // holds the token's identity.
    bool add_identity = KORVEL_TRY(visitIdentity(ctx, tx, out.user, claims));
    // added_device doubles as the mark that the row exists. A new account's row goes in ahead of
    // the identity, passkey and role writes that use its id.
    if (!out.added_device) KORVEL_TRY(visitInsert(ctx, tx, out, answer.Sub, claims));
    if (add_identity)
      KORVEL_TRY(db::InsertUserIdentity(
          ctx, tx, {.user_id = out.user, .issuer = claims.Issuer, .subject = claims.Subject}));
    // The credential was verified before the account was known, so its owner is filled in here,
    // ahead of insertPasskey.
    cred.UserID = out.user;
    // The account's id, its row's or made here.
    const PersonID user = KORVEL_TRY(ids::Known<PersonID>("person id", out.user));
    KORVEL_TRY(insertPasskey(ctx, tx, user, cred, req.device_name));
    // The account was found by its row or made here.
    KORVEL_TRY(
        syncRuleRoles(ctx, tx, KORVEL_TRY(ids::Known<PersonID>("person id", out.user)), f.rules));
    // Collects the roles for the answer and the notice in rule order, skipping rules without a
    // role and repeats: roles x, none, x, y give x, y.
    for (const auth::Rule& r : f.rules)
      if (r.role && std::ranges::find(out.roles, *r.role) == out.roles.end())
        out.roles.push_back(*r.role);
    // An answer built from a voucher has no envelope, so that path keeps no approval row; an
    // answer from HomeVisit is kept if it carries one.
    if (!answer.Envelope.empty())
      // The store took the org; a kept answer is the home's own, signed
      // under its id, about the verified request's key.
      KORVEL_TRY(
          db::UpsertHomeApproval(ctx, tx,
                                 {.org_id = KORVEL_TRY(ids::Known<OrgID>("org id", f.org)),
                                  .home_org = KORVEL_TRY(ids::Known<OrgID>("org id", f.home)),
                                  .kid = KORVEL_TRY(ids::Known<KeyID>("key id", kid)),
                                  .user_id = user,
                                  .kind = Text(f.kind),
                                  .status = Text(answer.Status),
                                  .envelope = answer.Envelope,
                                  .trust = answer.Trust,
                                  .rev = answer.Rev,
                                  .epoch = answer.Epoch,
                                  .iat = answer.Iat,
                                  .not_after = answer.NotAfter,
                                  .asked_at = answer.Asked}));
    boost::json::array roles;
    for (Role r : out.roles) roles.emplace_back(Text(r));
    boost::json::object d{
        {"home_org", f.home},
        {"home_sub", answer.Sub},
        {"kid", kid},
        {"kind", Text(f.kind)},
        {"issuer", claims.Issuer},
        {"ident", ssoIdent(claims)},
        {"roles", std::move(roles)},
        {"passkey", boost::json::parse(PasskeyFactsJSON(passkeyFacts(
                        cred.AAGUID, cred.BackupEligible, cred.BackupState, cred.AttFmt)))}};
    // The actor is the account, which exists by now; visitRefused names the device key instead
    // because a refused visit may have no account.
    AuditJSON(ctx, tx, "user:" + out.user,
              out.added_device ? "person.visit.added-device" : "person.visit.first", out.user,
              boost::json::serialize(d));
    return Ok();
  }));
  return out;
}

std::string joined(const std::vector<Role>& roles) {
  return fmt::format("{}", fmt::join(roles, ", "));
}

}  // namespace

// Checks a voucher carried in the request and turns it into a HomeAnswer. Its errors are plain
// reasons: Visit puts them in the audit and gives the caller the fixed text.
Result<HomeAnswer> visitVoucher(Core& c, const Context& ctx, const NamedOrg& org,
                                const NamedOrg& home, const VisitReq& req, const VoucherAsk& ask) {
  const ports::VisitVouchers* vouchers = c.Home->Vouchers();
  if (!vouchers) return Fail("no federation on this instance");
  std::optional<Bytes> voucher = B64UrlDecode(req.home_visit);
  if (!voucher) return Fail("the voucher isn't base64url");
  Bytes trust;
  // The trust document is optional: when absent, an empty one is passed on and the port decides.
  // One that is present but doesn't decode is an error, not treated as absent.
  if (!req.home_trust.empty()) {
    std::optional<Bytes> t = B64UrlDecode(req.home_trust);
    if (!t) return Fail("the home's trust doc isn't base64url");
    trust = std::move(*t);
  }
  if (!json::Parse(req.registration.text)) return Fail("the registration isn't JSON");
  // The hash is taken over the compacted registration, so spacing doesn't matter: { "a": 1 } and
  // {"a":1} give the same value. Hashing the text as received would fail to match a voucher made
  // over the compact form.
  json::Writer w;
  w.Compact(req.registration.text);
  // The caller leaves Passkey out of its ask; it is filled in on a copy here, from the
  // registration in this very request, which ties the voucher to the passkey being added.
  VoucherAsk a = ask;
  a.Passkey = protocol::BodyHash(w.str());
  protocol::HomeVisitVoucher v =
      KORVEL_TRY(vouchers->HomeVoucher(ctx, org, home, *voucher, trust, a));
  // The person's name at home is taken from the checked voucher, not from the request. Envelope
  // and the remaining fields keep their defaults.
  return HomeAnswer{.Sub = v.sub, .Status = HomeStatus::kApproved};
}

// Faults in the request itself are refused directly, while a missing or conflicting home rule and
// a home that doesn't vouch go through visitRefused, which audits the reason. No account is
// written until the home's word has been accepted.
Result<VisitResp> Visit(Core& c, const Context& request_ctx, const protocol::Verified& v,
                        const VisitReq& req) {
  Context ctx = withSignedOrigin(c, request_ctx, req.registration.text);
  const std::string token = req.sso ? req.sso->id_token : "";
  if (token.empty()) return Fail(Refusef("a first visit signs in with this org's SSO"));
  // A voucher is enough by itself; without one, both the proof and the assertion are needed, so a
  // proof with an empty assertion is refused.
  if (req.home_visit.empty() && (req.home_proof.empty() || req.assertion.text.empty()))
    return Fail(Refusef(
        "a first visit carries the home proof and your home passkey over it: update Korvel"));
  std::string org = req.org;
  // Anything not starting with org_ is looked up as a handle, and an id is used as given. An empty
  // name skips the lookup and is refused just below.
  if (!org.empty() && !org.starts_with("org_")) {
    Result<std::string> id = OrgByHandle(c, ctx, org);
    if (!id) {
      if (Is(id.error(), kErrNotFound))
        return Fail(Refusef("no org {} on this controller", Quote(req.org)));
      return Fail(id.error());
    }
    org = std::move(*id);
  }
  if (org.empty()) return Fail(Refusef("a first visit names the org it visits"));
  // No kind is an admin visit.
  Result<HomeAskKind> asked = ParseHomeAskKind(req.kind.empty() ? "admin" : req.kind);
  if (!asked) return Fail(Refusef("a first visit is for admin or tech, not {}", Quote(req.kind)));
  const HomeAskKind kind = *asked;
  const std::optional<IdentityKeyKind> key_kind = keyKind(c, ctx, req.key_kind);
  // A kind that couldn't be determined is empty, compares unequal here and goes on to acceptKey.
  if (key_kind == IdentityKeyKind::kBrowser)
    return Fail(
        Refusef("a first visit runs in Korvel on the computer your home org approved, not in the "
                "browser"));

  if (!c.Access.OIDC) return Fail(Refusef("SSO: no verifier on this controller"));
  // Passing the request's nonce means a token issued for another sign-in is refused, even if it is
  // otherwise valid for this org.
  Result<auth::OIDCClaims> verified = c.Access.OIDC->Verify(ctx, org, token, {.Nonce = req.nonce});
  if (!verified) return Fail(Error::Wrap(kErrRefused, "SSO: " + verified.error().text()));
  const auth::OIDCClaims& claims = *verified;
  const std::string& kid = v.Env.kid;
  // The home comes from the visited org's own rules that matched the token, so a request can't
  // choose which home vouches for it.
  homeRules hr = rulesHome(claims.Rules);
  if (!hr.why.empty()) return Fail(visitRefused(c, ctx, org, kid, "", claims, hr.why));
  const std::string& home = hr.home;

  // Verified before the home is consulted, so a bad registration ends the visit without a call to
  // it.
  auth::Credential cred = KORVEL_TRY(visitCredential(c, req));
  // The home's names, read once: the label for messages (orgLabel's rule)
  // and the handle for the answer.
  // A home not of its form has no names to read: its id is the label.
  std::optional<OrgID> home_id = OrgID::Parse(home);
  std::optional<OrgNamePair> names;
  // A failed lookup becomes an empty pair, since the names are just for display: the label falls
  // back to the id and the visit goes on.
  if (home_id) names = OrgNames(c, ctx, *home_id).value_or(OrgNamePair{});
  const std::string home_label = names && !names->Handle.empty() ? names->Handle : home;

  HomeAnswer answer;
  const protocol::HomeIdentity idp{.iss = claims.Issuer, .sub = claims.Subject};
  // A voucher takes precedence: when a request carries both a voucher and a proof, the home isn't
  // asked.
  if (!req.home_visit.empty()) {
    if (kind == HomeAskKind::kTech)
      return Fail(
          Refusef("a visit voucher is for the person's own key: tech connect rides your home's "
                  "statement, not a tech visit"));
    Result<HomeAnswer> got = visitVoucher(c, ctx, NamedOrg(org), NamedOrg(home), req,
                                          {.Org = NamedOrg(org),
                                           .Home = home,
                                           .Idp = idp,
                                           .Kid = NamedKey(kid),
                                           .Nonce = req.nonce,
                                           .SeenEpoch = 0});
    if (!got)
      return Fail(
          visitRefused(c, ctx, org, kid, home, claims, "the voucher: " + got.error().text()));
    answer = std::move(*got);
  } else {
    Result<HomeAnswer> got = c.Home->HomeVisit(ctx, {.Org = NamedOrg(org),
                                                     .Home = home,
                                                     .Kind = Text(kind),
                                                     .Key = v.Key,
                                                     .Idp = idp,
                                                     .HomeProof = req.home_proof,
                                                     .Assertion = ToBytes(req.assertion.text)});
    if (!got && Is(got.error(), kErrNotBuilt))  // no federation: its text is the why
      return Fail(visitRefused(c, ctx, org, kid, home, claims, got.error().text()));
    if (!got)
      return Fail(visitRefused(c, ctx, org, kid, home, claims,
                               "no answer from the home: " + got.error().text()));
    // A successful call may still bring a status other than approved, so it is tested apart from
    // the error cases above.
    if (got->Status != HomeStatus::kApproved)
      return Fail(
          visitRefused(c, ctx, org, kid, home, claims, "the home answered " + Text(got->Status)));
    answer = std::move(*got);
  }

  VisitResp out = KORVEL_TRY(visitAccount(
      c, ctx, v, req,
      {.org = org, .home = home, .kind = kind, .key_kind = key_kind, .rules = hr.rules}, claims,
      std::move(cred), answer));
  if (names) out.home_handle = names->Handle;

  std::string device = DeviceLabel(req.device_name);
  // The store took the org in the visit's transaction: its id is of form.
  const OrgID visited = KORVEL_TRY(ids::Known<OrgID>("org id", org));
  // Sent after visitAccount has succeeded, so a visit whose transaction failed is not announced.
  c.Integrations->Notify(
      ctx, visited, "visit",
      fmt::format("{} ({}) from {} {}{}, as {} on {} · their home org vouched for the computer",
                  out.name, out.ident, home_label,
                  out.added_device ? "added a computer to their visiting account"
                                   : "visited for the first time",
                  kind == HomeAskKind::kTech ? " for tech connect" : "", joined(out.roles),
                  device.empty() ? "a computer" : device));
  return out;
}

// Decodes the body from the verified envelope, so Visit works on the signed content. A body that
// doesn't decode is refused before any other step.
Result<std::string> VisitJSON(Core& c, const Context& ctx, const protocol::Verified& v) {
  VisitReq req;
  if (Status st = json::Unmarshal(AsText(v.Body), &req); !st)
    return Fail(Refusef("body: {}", st.error().text()));
  VisitResp out = KORVEL_TRY(Visit(c, ctx, v, req));
  return json::Marshal(out);
}

}  // namespace korvel::core
