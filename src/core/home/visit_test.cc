// First visits of a person whose home is another instance (its own
// database and signer): the voucher road with the home's real voucher
// checked as the federation side checks it, the hook's road with the
// home's real signed answer, the checks that write nothing, the refused
// visits audited in their own transaction, and the account transaction.
#include "core/home/visit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "base/home_status.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/home/test_visit_fixture.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "protocol/home_approval.h"
#include "signer/home/sign_home_visit.h"
#include "signer/rpc/controller_signer.h"

namespace korvel::core {
namespace {

using testing::Err;
using testing::SqlBytes;

// The expected identifiers are lower case whatever the case of the sub, so expectations built from
// p.sub pass through here. The lambda takes unsigned char because std::tolower is undefined for a
// negative char.
std::string Lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Two instances are in play: core, Sql and Value work on the visited controller, home_ on the
// person's home with its own database. Approving a device or linking an identity at home therefore
// goes through home_->Sql, and checks on the visiting account go through Value.
class VisitTest : public testing::VisitFixture {
 protected:
  void SetUp() override {
    VisitFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the rule would be written into a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    // The baseline rule of the tests: group "staff" gives admin and names the person's home org.
    sso.Rule(ParsedOrg(org), "r1", "staff", "admin", false, ParsedHome(home));
  }
  // The request is passed beside its verified envelope, so a test may edit v.req after NewVisit
  // has built it without sealing it again.
  Result<VisitResp> Run(const Visiting& v) { return Visit(core, ctx, *v.verified, v.req); }

  // Another approved admin key of the same person at home.
  Person SecondComputer(const Person& p) {
    // Only the key is new. User, home passkey and sub are p's, so the visited org meets the same
    // person on another computer. The home must know the key as approved, or it would not vouch
    // for it.
    Person q{.user = p.user, .key = access.Device("ed25519"), .passkey = p.passkey, .sub = p.sub};
    ExpectOk(home_->Sql(fmt::format(
        "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{0}', 'ed25519', {1});"
        "INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES ('{2}', '{0}', "
        "'{3}', 'approved', 'desktop')",
        q.key.kid, SqlBytes(q.key.key->Public().Raw), home, p.user)));
    return q;
  }
  // The live visiting accounts of the home's person here.
  std::string Visitors(const Person& p) {
    // home_sub holds the person's user id at home (p.user), not the subject their identity
    // provider gives them (p.sub).
    return Value(fmt::format(
        "SELECT count(*) FROM users WHERE home_org = '{}' AND home_sub = '{}' AND removed_at IS "
        "NULL",
        home, p.user));
  }
  // The pattern covers the first, added-device and refused verbs alike, so "0" shows that a visit
  // left neither a success nor a refusal in the audit.
  std::string VisitLines() {
    return Value(fmt::format(
        "SELECT count(*) FROM audit WHERE org_id = '{}' AND verb LIKE 'person.visit%'", org));
  }
  // The hook's road from the home's real signer: the signed answer opened
  // (its signature is the federation side's to check).
  void HomeAnswersForReal() {
    // The hook stays installed until something assigns another one, so in a test that runs several
    // cases their order matters.
    ports::testing::FakeHome(core).HomeVisit =
        [this](const Context& c, const HomeVisitAsk& ask) -> Result<HomeAnswer> {
      signer::EnvelopeResp resp;
      KORVEL_TRY(home_->core->Signer->Call(
          c, "SignHomeVisit",
          signer::SignHomeVisitReq{.home = ask.Home,
                                   .aud = ask.Org.Text(),
                                   .kid = NamedKey(ask.Key.Kid()),
                                   .kind = ask.Kind,
                                   .req = protocol::BodyHash(AsBytes("the visit")),
                                   .idp = ask.Idp,
                                   .home_proof = ask.HomeProof,
                                   .assertion = json::RawJson{std::string(AsText(ask.Assertion))}},
          &resp));
      // The answer's sub, status, times and rev are read out of the signed body and not copied
      // from the question, so a pending device at home comes back as pending.
      auto env = KORVEL_TRY(protocol::ParseEnvelope(resp.envelope, protocol::kDocLimit));
      Bytes body = KORVEL_TRY(env.Body());
      protocol::HomeApproval a = KORVEL_TRY(protocol::ParseHomeApproval(AsText(body)));
      // Iat and NotAfter are the home's signed times, while Asked is this controller's clock. The
      // trust document is fetched from the home's own core, as the signer's response supplies just
      // the envelope here.
      return HomeAnswer{.Sub = a.sub,
                        .Status = ParseEnum<HomeStatus>(a.status).value(),
                        .Envelope = resp.envelope,
                        .Trust = KORVEL_TRY(HomeTrust(*home_->core, c, ParsedOrg(ask.Home))),
                        .Iat = FromUnixMilli(a.iat),
                        .NotAfter = FromUnixMilli(a.not_after),
                        .Rev = a.rev,
                        .Epoch = 0,
                        .Asked = Clock(core)};
    };
  }
};

TEST_F(VisitTest, FirstVisitThenASecondComputer) {
  sso.Rule(ParsedOrg(org), "r2", "staff", "admin", false,
           ParsedHome(home));  // the same role twice: listed once
  // The sign-in now matches three rules, admin, admin and viewer, which must come out as the two
  // roles admin and viewer in that order.
  sso.Rule(ParsedOrg(org), "r3", "staff", "viewer", false, ParsedHome(home));
  Person p = HomePerson();
  auto v = NewVisit(p);
  Result<VisitResp> got = Run(*v);
  ASSERT_TRUE(got) << Err(got);
  // The display name and the identifier are both expected to be this lower-cased address, which is
  // why ident appears twice in the notices below.
  const std::string ident = Lower(p.sub) + "@example.com";
  EXPECT_TRUE(got->user.starts_with("usr_"));
  EXPECT_EQ(got->name, ident);
  EXPECT_EQ(got->ident, ident);
  EXPECT_EQ(got->home_org, home);
  EXPECT_EQ(got->home_handle, "");
  EXPECT_EQ(got->roles, (std::vector<Role>{Role::kAdmin, Role::kViewer}));
  EXPECT_EQ(got->kind, "admin");
  EXPECT_FALSE(got->added_device);
  EXPECT_EQ(vouchers_checked, 1);
  EXPECT_EQ(Value(fmt::format("SELECT home_sub FROM users WHERE id = '{}'", got->user)), p.user);
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM home_approvals WHERE org_id = '{}'", org)),
            "0");  // a voucher is no signed answer to keep
  // The expected fragments have a space after colons and commas, as the audit detail is read back
  // from the database. The marshalled response checked further down has none.
  std::string first = Audit("person.visit.first");
  EXPECT_NE(first.find(fmt::format(R"("home_sub": "{}")", p.user)), std::string::npos) << first;
  EXPECT_NE(first.find(R"("roles": ["admin", "viewer"])"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("passkey": {)"), std::string::npos) << first;
  // An ASSERT, because the next check indexes the vector.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            fmt::format("{} visit {} ({}) from {} visited for the first time, as admin, "
                        "viewer on work laptop \u00b7 their home org vouched for the "
                        "computer",
                        org, ident, ident, home));
  EXPECT_EQ(json::Marshal(*got).find("\"roles\":[\"admin\",\"viewer\"]") != std::string::npos,
            true);

  // The visiting account gets no statement or voucher here, even naming
  // its home.
  Result<HomeStatementAnswer> st =
      HomeStatement(core, ctx, ParsedOrg(home), ParsedPerson(got->user), ParsedKey(p.key.kid));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "a home statement comes from your home org, not this one");
  // The text expected below is the one about the home org, the same as for the statement, so it is
  // the visiting account that is turned away and not the bare "{}" assertion.
  Result<HomeVoucherResult> vv =
      HomeVisitVoucher(core, ctx, ParsedOrg(home), ParsedPerson(got->user), ParsedKey(p.key.kid),
                       v->req.home_proof, "{}", sso.idp.base(), p.sub);
  ASSERT_FALSE(vv);
  EXPECT_EQ(vv.error().text(), "a home statement comes from your home org, not this one");

  Person q = SecondComputer(p);
  auto w = NewVisit(q);
  // With no device name the notice falls back to "a computer", where the first visit's notice said
  // "work laptop".
  w->req.device_name = "";
  Result<VisitResp> again = Run(*w);
  ASSERT_TRUE(again) << Err(again);
  EXPECT_TRUE(again->added_device);
  EXPECT_EQ(again->user, got->user);
  EXPECT_EQ(Visitors(p), "1");
  // The second computer brings its own passkey, so there are two on the one account. The identity
  // count stays at one, because issuer and subject are those of the first visit.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM passkeys WHERE user_id = '{}'", got->user)),
            "2");
  EXPECT_EQ(
      Value(fmt::format("SELECT count(*) FROM user_identities WHERE user_id = '{}'", got->user)),
      "1");
  EXPECT_NE(Audit("person.visit.added-device"), "");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1], fmt::format("{} visit {} ({}) from {} added a computer to their visiting "
                                    "account, as admin, viewer on a computer \u00b7 their home org "
                                    "vouched for the computer",
                                    org, ident, ident, home));
}

// Steps 2 to 8 and 10, and a tech visit on a voucher: refused with nothing
// written and the voucher never read.
TEST_F(VisitTest, ChecksThatWriteNothing) {
  // One good visit is built once and each case spoils a copy of it in a single respect, so the
  // refusal can be put down to that edit.
  Person p = HomePerson();
  auto v = NewVisit(p);
  // want is a fragment and not the whole text: "SSO: " and "passkey_" pin which check refused and
  // leave the detail after them open.
  struct Case {
    std::string name;
    std::function<void(VisitReq&)> edit;
    std::string want;
  } cases[] = {
      {"no SSO", [](VisitReq& r) { r.sso.reset(); }, "a first visit signs in with this org's SSO"},
      {"an empty token", [](VisitReq& r) { r.sso->id_token.clear(); },
       "a first visit signs in with this org's SSO"},
      {"no voucher and no proof",
       [](VisitReq& r) {
         // The voucher is cleared too, so the request has to take the hook's road, which can't be
         // travelled without the proof and the assertion.
         r.home_visit.clear();
         r.home_proof.clear();
       },
       "a first visit carries the home proof and your home passkey over it: update Korvel"},
      {"no voucher and no assertion",
       [](VisitReq& r) {
         r.home_visit.clear();
         r.assertion.text.clear();
       },
       "a first visit carries the home proof and your home passkey over it: update Korvel"},
      {"an unknown handle", [](VisitReq& r) { r.org = "nosuch"; },
       "no org \"nosuch\" on this controller"},
      {"no org", [](VisitReq& r) { r.org.clear(); }, "a first visit names the org it visits"},
      {"kind Admin", [](VisitReq& r) { r.kind = "Admin"; },
       "a first visit is for admin or tech, not \"Admin\""},
      {"a browser", [](VisitReq& r) { r.key_kind = "browser"; },
       "a first visit runs in Korvel on the computer your home org approved, not in the browser"},
      {"a token for another nonce",
       [this, &p](VisitReq& r) { r.sso->id_token = sso.IDToken(p.sub, "another-nonce"); }, "SSO: "},
      {"a registration over another challenge",
       [](VisitReq& r) {
         // The registration itself is well formed, but its challenge comes from 16 fresh random
         // bytes and not from the request's nonce, which is the challenge a visit expects.
         auth::testing::SoftAuthenticator a;
         r.registration.text = a.Register(*auth::RequestChallenge(B64UrlEncode(RandomBytes(16))));
       },
       "passkey_"},
      {"a tech visit on a voucher", [](VisitReq& r) { r.kind = "tech"; },
       "a visit voucher is for the person's own key: tech connect rides your home's statement, not "
       "a tech visit"},
  };
  for (const Case& tc : cases) {
    // A fresh copy per case keeps one edit from leaking into the next. Visit is called directly
    // because Run would pass the unedited v->req.
    VisitReq req = v->req;
    tc.edit(req);
    Result<VisitResp> r = Visit(core, ctx, *v->verified, req);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(Is(r.error(), kErrRefused)) << tc.name;
    const std::string text = r.error().text();
    EXPECT_NE(text.find(tc.want), std::string::npos) << tc.name << ": " << text;
    EXPECT_TRUE(text.starts_with("refused by policy: ")) << tc.name << ": " << text;
  }
  // Checked after the whole table: one voucher read or one audit line in any case would show here.
  // This is what separates these refusals from the audited ones in the next test.
  EXPECT_EQ(vouchers_checked, 0);
  EXPECT_EQ(VisitLines(), "0");
  EXPECT_EQ(Visitors(p), "0");
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM identity_keys WHERE kid = '{}'", p.key.kid)),
            "0");
}

// Refusals about the home's word, or a sign-in naming no single home: one
// committed audit line each, the caller told only the fixed text.
TEST_F(VisitTest, RefusedVisitsAreAuditedApart) {
  // Three rules for two further groups: "plain" matches a rule without a home org, and "two"
  // matches two rules that name different ones. Neither leaves a single home to ask.
  sso.Rule(ParsedOrg(org), "plain", "plain", "admin", false);
  sso.Rule(ParsedOrg(org), "two1", "two", "admin", false, ParsedHome(home));
  sso.Rule(ParsedOrg(org), "two2", "two", "viewer", false, ParsedOrg("org_another"));
  Person p = HomePerson();
  Person pending = HomePerson("pending");
  const std::string fixed =
      "refused by policy: your home org didn't vouch for this computer here: sign in to your home "
      "org once on this computer, then visit again (this org's Admins can see why)";
  // before runs ahead of make and sets up the hook. home_org is empty where the sign-in settles on
  // no home, and why is the start of the audited reason, which may run on.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Visiting>()> make;
    std::function<void()> before;
    std::string home_org, why;
  } cases[] = {
      {"rules naming no home", [&] { return NewVisit(p, true, R"(["plain"])"); }, nullptr, "",
       "no rule the sign-in matches names a home org"},
      {"rules naming two homes", [&] { return NewVisit(p, true, R"(["two"])"); }, nullptr, "",
       "the sign-in matches rules naming two home orgs"},
      {"a voucher for another visit",
       [&] {
         // Both vouchers are real and for the same person and key. Only the visit they were issued
         // for differs, so this shows that a voucher can't be moved from one visit to another.
         auto v = NewVisit(p);
         auto other = NewVisit(p);
         v->req.home_visit = other->req.home_visit;
         return v;
       },
       nullptr, home, "the voucher: "},
      {"a voucher that isn't base64url",
       [&] {
         auto v = NewVisit(p);
         // Vouchers are unpadded base64url, so a single "=" at the end is enough to make the text
         // unreadable.
         v->req.home_visit += "=";
         return v;
       },
       nullptr, home, "the voucher: the voucher isn't base64url"},
      {"no federation for the hook's road", [&] { return NewVisit(p, false); },
       [&] { ports::testing::FakeHome(core).HomeVisit = nullptr; }, home,
       "no federation on this instance"},
      {"the home answers pending", [&] { return NewVisit(pending, false); },
       [&] { HomeAnswersForReal(); }, home, "the home answered pending"},
      {"no answer from the home", [&] { return NewVisit(p, false); },
       [&] {
         // The hook's own error text belongs in the audit line's reason. The caller still gets the
         // fixed text, with no word of the refused connection.
         ports::testing::FakeHome(core).HomeVisit = [](const Context&,
                                                       const HomeVisitAsk&) -> Result<HomeAnswer> {
           return Fail("home: connection refused");
         };
       },
       home, "no answer from the home: home: connection refused"},
  };
  int lines = 0;
  for (const Case& tc : cases) {
    // The hook set by one case stays for the following ones, so the cases on the hook's road each
    // install what they need: none, the home's real signer, then a failing call.
    if (tc.before) tc.before();
    auto v = tc.make();
    Result<VisitResp> r = Run(*v);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().text(), fixed) << tc.name;
    ++lines;
    // Reads the newest refusal as home_org|why|actor|issuer. For the first case that is "|no rule
    // the sign-in matches names a home org|device:<kid>|<issuer>", with nothing before the first
    // bar. In SQL a null operand makes the whole concatenation null, so a detail missing one of
    // these keys fails the comparison too.
    std::string line = Value(fmt::format(
        "SELECT detail->>'home_org' || '|' || (detail->>'why') || '|' || actor || '|' || "
        "(detail->>'issuer') FROM audit WHERE org_id = '{}' AND verb = 'person.visit.refused' "
        "ORDER BY id DESC LIMIT 1",
        org));
    EXPECT_TRUE(line.starts_with(tc.home_org + "|" + tc.why)) << tc.name << ": " << line;
    EXPECT_TRUE(line.ends_with(fmt::format("|device:{}|{}", v->verified->Env.kid, sso.idp.base())))
        << tc.name << ": " << line;
  }
  // One line per case and no more: a refusal audited twice, or a success among them, would break
  // the count.
  EXPECT_EQ(VisitLines(), std::to_string(lines));
  EXPECT_EQ(Visitors(p), "0");
  EXPECT_TRUE(notices.empty());
}

// The hook's road: the home's signed answer is kept, unless a newer one
// is kept already.
TEST_F(VisitTest, TheHomesAnswerIsKept) {
  HomeAnswersForReal();
  Person p = HomePerson();
  // The false asks for a visit without a voucher, so Visit has to ask the home through the hook.
  auto v = NewVisit(p, false);
  Result<VisitResp> got = Run(*v);
  ASSERT_TRUE(got) << Err(got);
  // The answer is kept under the key's kid and tied to the account the same visit made. The
  // envelope is only checked to be non-empty.
  EXPECT_EQ(Value(fmt::format("SELECT status || '|' || user_id || '|' || kind || '|' || "
                              "(length(envelope) > 0)::text FROM home_approvals WHERE org_id = "
                              "'{}' AND home_org = '{}' AND kid = '{}'",
                              org, home, p.key.kid)),
            fmt::format("approved|{}|admin|true", got->user));
  EXPECT_EQ(vouchers_checked, 0);

  // A newer answer kept already stays.
  Person q = SecondComputer(p);
  // Plants an answer issued an hour ahead of the database's clock, at rev 9, so that it counts as
  // newer than the one the home signs during the visit below. Its status, "revoked", differs from
  // the coming "approved", so an overwrite would be seen.
  Sql(fmt::format(
      "INSERT INTO home_approvals (org_id, home_org, kid, user_id, kind, status, envelope, trust, "
      "rev, epoch, iat, not_after, asked_at) VALUES ('{}', '{}', '{}', '{}', 'admin', 'revoked', "
      "'\\x00', '\\x00', 9, 0, now() + interval '1 hour', now() + interval '2 hours', now())",
      org, home, q.key.kid, got->user));
  auto w = NewVisit(q, false);
  // The visit itself succeeds on the fresh approved answer; the newer row only keeps that answer
  // from being stored.
  ASSERT_TRUE(Run(*w));
  EXPECT_EQ(Value(fmt::format("SELECT status FROM home_approvals WHERE kid = '{}'", q.key.kid)),
            "revoked");
}

// The account transaction is all or nothing.
TEST_F(VisitTest, TheAccountTransactionIsAllOrNothing) {
  Person p = HomePerson();
  // No e-mail and no user name: nothing stays, no notice.
  auto v = NewVisit(p);
  int64_t t = UnixSeconds(now);
  // The token is right in issuer, audience, group, nonce and lifetime (300 seconds), so the
  // sign-in holds. It has no email and no user name claim, which only matters once the account
  // needs an identifier. The doubled braces are fmt's escape for literal ones.
  v->req.sso->id_token = sso.Key().Sign(fmt::format(
      R"({{"iss":"{}","sub":"{}","aud":"c1","exp":{},"iat":{},"nonce":"{}","groups":["staff"],"amr":["pwd","mfa"]}})",
      sso.idp.base(), p.sub, t + 300, t, v->req.nonce));
  Result<VisitResp> r = Run(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "refused by policy: your sign-in gives no email or user name to know you by here");
  EXPECT_EQ(Visitors(p), "0");
  // Not even a refused line is written: this refusal isn't about the home's word, so the caller is
  // told the real reason.
  EXPECT_EQ(VisitLines(), "0");
  // The visit's key must not outlive the failed transaction.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM identity_keys WHERE kid = '{}'", p.key.kid)),
            "0");
  EXPECT_TRUE(notices.empty());

  // The identifier taken by a live person of the same home here.
  Sql(fmt::format(
      "INSERT INTO users (id, display_name, home_org, ident, home_sub) VALUES ('usr_taken', 'T', "
      "'{}', '{}@EXAMPLE.com', 'usr_someone')",
      home, p.sub));
  auto w = NewVisit(p);
  r = Run(*w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            fmt::format("conflict: the identifier \"{}@example.com\" is taken", Lower(p.sub)));
  EXPECT_TRUE(Is(r.error(), kErrConflict));
  EXPECT_EQ(VisitLines(), "0");
  // Frees the identifier, or the next visit would meet the same conflict.
  Sql("DELETE FROM users WHERE id = 'usr_taken'");

  // The same issuer with another subject on the account.
  ASSERT_TRUE(Run(*NewVisit(p)));
  // The same home user on a new computer, signing in with a different subject. The home gets that
  // identity as well, so that it vouches and the refusal comes from the visiting account, which
  // already has a subject at this issuer.
  Person other_sub = SecondComputer(p);
  other_sub.sub = NewID("sub");
  ASSERT_TRUE(home_->Sql(fmt::format(
      "INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{}', '{}', '{}')", p.user,
      sso.idp.base(), other_sub.sub)));
  r = Run(*NewVisit(other_sub));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "refused by policy: another identity at this issuer is already this visiting "
            "account's");
  // Still the one passkey of the successful visit: the refused one's passkey went with its
  // transaction.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM passkeys p JOIN users u ON u.id = p.user_id "
                              "WHERE u.home_org = '{}' AND u.home_sub = '{}'",
                              home, p.user)),
            "1");
  // Of the four visits in this test only the one that succeeded sent a notice.
  EXPECT_EQ(notices.size(), 1u);
}

// The same person through a second issuer's rule: a second identity.
TEST_F(VisitTest, ASecondIssuerAddsAnIdentity) {
  auth::testing::TestIdp second;
  // The second issuer publishes the first one's key, so sso.Key() can sign tokens for both and the
  // iss claim tells them apart.
  second.Publish({&sso.Key()});
  // This issuer's rule gives viewer only, and its client id is the "aud" of the token signed
  // below.
  Sql(fmt::format(
      "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role, home_org) VALUES "
      "('{}', 'r9', '{}', 'c1', 'staff', 'viewer', '{}')",
      org, second.base(), home));
  Person p = HomePerson();
  Result<VisitResp> first = Run(*NewVisit(p));
  ASSERT_TRUE(first) << Err(first);

  Person q = SecondComputer(p);
  // The home has to know the person by the second issuer too, since the voucher is asked for that
  // issuer and subject.
  ExpectOk(home_->Sql(fmt::format(
      "INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{}', '{}', '{}')", p.user,
      second.base(), p.sub)));
  // Built by hand because the token must come from the second issuer. The order is fixed by what
  // each part covers: registration, the proof over its hash, the assertion over the proof, the
  // voucher over both, and the seal over the finished request.
  auto v = std::make_unique<Visiting>();
  protocol::ReqCommon common = access.Common(q.key, "admin-visit", NamedOrg(org));
  // Assigns only the base part of the request, with the nonce that the passkey challenge, the
  // token and the home proof must all repeat.
  static_cast<protocol::ReqCommon&>(v->req) = common;
  v->req.registration =
      json::RawJson{v->new_passkey.Register(*auth::RequestChallenge(common.nonce))};
  int64_t t = UnixSeconds(now);
  v->req.sso = SSOProof{.id_token = sso.Key().Sign(fmt::format(
                            R"({{"iss":"{}","sub":"{}","aud":"c1","exp":{},"iat":{},"nonce":"{}",)"
                            R"("groups":["staff"],"amr":["pwd","mfa"],"email":"{}@example.com"}})",
                            second.base(), p.sub, t + 300, t, common.nonce, p.sub))};
  // The proof carries a hash of the registration in compact JSON, so whitespace in the
  // authenticator's text makes no difference to it.
  json::Writer w;
  w.Compact(v->req.registration.text);
  auto proof = protocol::SealHomeProof(*q.key.key, {.pv = 1,
                                                    .home = home,
                                                    .aud = org,
                                                    .kid = q.key.kid,
                                                    .ts = UnixMilli(Clock(core)),
                                                    .nonce = common.nonce,
                                                    .passkey = protocol::BodyHash(w.str())});
  ASSERT_TRUE(proof) << Err(proof);
  v->req.home_proof = ToBytes(proof->Marshal());
  // The home passkey signs over exactly the bytes sent as home_proof, so the proof must be final
  // before the tap.
  v->req.assertion = json::RawJson{Tap(q, v->req.home_proof)};
  Result<HomeVoucherResult> voucher = HomeVisitVoucher(
      *home_->core, ctx, ParsedOrg(home), ParsedPerson(p.user), ParsedKey(q.key.kid),
      v->req.home_proof, v->req.assertion.text, second.base(), p.sub);
  ASSERT_TRUE(voucher) << Err(voucher);
  v->req.home_visit = voucher->voucher;
  v->req.home_trust = voucher->home_trust;
  // Sealed last: a field set after this would not be in the verified envelope.
  v->verified = access.Seal(q.key, "admin-visit", v->req);
  ASSERT_TRUE(v->verified) << Err(v->verified);

  Result<VisitResp> again = Run(*v);
  ASSERT_TRUE(again) << Err(again);
  EXPECT_TRUE(again->added_device);
  EXPECT_EQ(again->user, first->user);
  // The first visit gave admin, yet this one answers viewer alone: the roles are those of the
  // rules this sign-in matches, not a sum over the account's identities.
  EXPECT_EQ(again->roles, std::vector<Role>{Role::kViewer});
  // Ordering by creation shows that the second identity was added beside the first and did not
  // replace it.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(issuer, ' ' ORDER BY created_at) FROM "
                              "user_identities WHERE user_id = '{}'",
                              first->user)),
            sso.idp.base() + " " + second.base());
}

// Two first visits of one new person at once: one account.
TEST_F(VisitTest, ConcurrentFirstVisits) {
  Person p = HomePerson();
  // Two keys of one person, so the visits compete for the account and not for a device. Both are
  // prepared before the threads start, which leaves only Visit itself to run at the same time.
  Person q = SecondComputer(p);
  auto a = NewVisit(p);
  auto b = NewVisit(q);
  // Each thread writes its own result and both are joined before either is read, so the results
  // need no lock.
  Result<VisitResp> ra = Fail("not run"), rb = Fail("not run");
  std::thread ta([&] { ra = Run(*a); });
  std::thread tb([&] { rb = Run(*b); });
  ta.join();
  tb.join();
  // Overlapping, one insert wins and the other meets the store's error;
  // one after the other, the second adds its computer.
  if (ra && rb) {
    // If both succeed, exactly one made the account and the other added its computer to it.
    EXPECT_NE(ra->added_device, rb->added_device);
  } else {
    ASSERT_TRUE(ra || rb) << ra.error().text() << " / " << rb.error().text();
    // The loser may fail, but not with a policy refusal: nothing was wrong with its request, it
    // only lost the race.
    const Error& failed = ra ? rb.error() : ra.error();
    EXPECT_FALSE(Is(failed, kErrRefused)) << failed.text();
  }
  // Holds for either outcome: one live account and one first-visit line, whichever thread won.
  EXPECT_EQ(Visitors(p), "1");
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM audit WHERE org_id = '{}' AND verb = "
                              "'person.visit.first'",
                              org)),
            "1");
}

}  // namespace
}  // namespace korvel::core
