// Home statements and visit vouchers at the person's own home, signed by the
// home's real signer: who may have one, the signer's refusals, and a signer
// answer about another key or person (from a signer stand-in on loopback),
// after which nothing is handed out or recorded.
#include "core/identity/homestatement.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/json.h"
#include "base/test_ids.h"
#include "core/home/test_visit_fixture.h"
#include "core/identity/home_renew.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "net/client.h"
#include "net/server.h"
#include "protocol/home_statement.h"
#include "protocol/testing/signers.h"
#include "signer/rpc/controller_signer.h"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::Err;

// The home answers and signs; org is the audience that proofs and vouchers name. Home() gives the
// home's own core, whose clock, store and signer the tests use or replace.
class HomeStatementTest : public testing::VisitFixture {
 protected:
  Core& Home() { return *home_->core; }
  // Sums up the issued rows for p's key and person as count, kind and audience: "0||" without a
  // row, "1|admin|" and the org after one voucher. The coalesce calls are needed because max over
  // no rows is NULL, and NULL would swallow the whole concatenation.
  std::string Issued(const Person& p) {
    return home_->Value(fmt::format(
        "SELECT count(*) || '|' || coalesce(max(kind), '') || '|' || coalesce(max(aud), '') FROM "
        "home_approvals_issued WHERE org_id = '{}' AND kid = '{}' AND user_id = '{}'",
        home, p.key.kid, p.user));
  }
  // A proof of p's key for this fixture's visit, edited first.
  Bytes ProofOf(const Person& p, const std::function<void(protocol::HomeProof&)>& edit,
                const protocol::Signer* by = nullptr) {
    // The timestamp comes from the visited side's clock, and nonce and passkey are fresh random
    // bytes, so two proofs differ even without an edit.
    protocol::HomeProof hp{.pv = 1,
                           .home = home,
                           .aud = org,
                           .kid = p.key.kid,
                           .ts = UnixMilli(Clock(core)),
                           .nonce = B64UrlEncode(RandomBytes(16)),
                           .passkey = B64UrlEncode(RandomBytes(32))};
    // Runs before sealing, so the edited fields are covered by the signature and a refusal is
    // about their content, not about a broken seal.
    if (edit) edit(hp);
    // A proof naming p's key under another key's signature is sealed as it is.
    auto env = by ? protocol::Seal(*by, "home-proof", json::Marshal(hp), false)
                  : protocol::SealHomeProof(*p.key.key, hp);
    // A sealing failure is recorded but doesn't stop the test, since a helper that returns a value
    // can't use ASSERT; the empty bytes then go on to the caller.
    EXPECT_TRUE(env) << Err(env);
    return env ? ToBytes(env->Marshal()) : Bytes{};
  }
};

// Follows an approved key through the direct call and the installed port, then goes through the
// people and keys a renewal refuses, and ends with a core that has no signer.
TEST_F(HomeStatementTest, StatesAnApprovedKeyOnly) {
  Person p = HomePerson();
  Result<HomeStatementAnswer> got =
      HomeStatement(Home(), ctx, ParsedOrg(home), ParsedPerson(p.user), ParsedKey(p.key.kid));
  ASSERT_TRUE(got) << Err(got);
  ASSERT_TRUE(got->statement);
  EXPECT_EQ(got->statement->sub, p.user);
  EXPECT_EQ(got->statement->home, home);
  ASSERT_TRUE(got->statement->Key(p.key.kid));
  EXPECT_EQ(got->statement->Key(p.key.kid)->status, "approved");
  // Opens the envelope itself, so that the parsed statement handed out beside it is shown to be
  // the same one: both carry the same iat.
  Result<protocol::HomeStatement> opened = openHomeStatement(got->envelope);
  ASSERT_TRUE(opened) << Err(opened);
  EXPECT_EQ(opened->iat, got->statement->iat);

  // The installed port answers the same way.
  Core c;
  c.DB = Home().DB;
  c.Signer = Home().Signer;
  InstallHomeStatements(c);
  Result<HomeStatementAnswer> via =
      c.Home->HomeStatement(ctx, ParsedOrg(home), ParsedPerson(p.user), ParsedKey(p.key.kid));
  ASSERT_TRUE(via) << Err(via);
  EXPECT_EQ(via->statement->sub, p.user);

  // The rows for the refusals: a person whose key is still pending, an account whose home_org is
  // another org, and one inserted without any home_org. The last two get the same refusal text.
  Person pending = HomePerson("pending");
  std::string visitor = NewID("usr");
  ExpectOk(home_->Sql(fmt::format(
      "INSERT INTO users (id, display_name, home_org, ident, home_sub) VALUES ('{0}', 'V', "
      "'org_elsewhere', '{0}', 'usr_at_home')",
      visitor)));
  std::string homeless = NewID("usr");
  ExpectOk(home_->Sql(fmt::format(
      "INSERT INTO users (id, display_name, ident) VALUES ('{0}', 'N', '{0}')", homeless)));
  // A renewal through the installed port. (An org or person text not of its
  // form is refused by the request's decoder: the device API's tests.)
  struct Case {
    // Each case changes the person or the key; org is this home throughout. The visiting, unknown
    // and homeless accounts come with p's approved key, so the key's status can't be what refuses
    // them.
    std::string name, org, user, kid, want;
  } cases[] = {
      {"a pending key is signed but not handed out", home, pending.user, pending.key.kid,
       "this key is pending at home: an approved key gets a home statement"},
      {"an account visiting from elsewhere", home, visitor, p.key.kid,
       "a home statement comes from your home org, not this one"},
      {"no such account", home, NewID("usr"), p.key.kid,
       "a home statement comes from your home org, not this one"},
      {"an account of no home", home, homeless, p.key.kid,
       "a home statement comes from your home org, not this one"},
      {"a key the home doesn't know", home, p.user, "k" + std::string(26, 'a'),
       "the home won't state it: signer SignHomeStatement: signer: home approval refused: the key "
       "isn't registered here"},
  };
  for (const Case& tc : cases) {
    // The unknown key, "k" and 26 times "a", has to parse as a KeyID: its refusal is meant to come
    // from the signer, not from the parser.
    std::optional<KeyID> kid = KeyID::Parse(tc.kid);
    ASSERT_TRUE(kid) << tc.name;
    Result<HomeRenewal> r =
        RenewHomeStatement(c, ctx, ParsedOrg(tc.org), ParsedPerson(tc.user), *kid);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().text(), tc.want) << tc.name;
    // A refusal matches both the specific error and the general kErrRefused, so callers may test
    // for either one.
    EXPECT_TRUE(Is(r.error(), kErrStatementRefused)) << tc.name;
    EXPECT_TRUE(Is(r.error(), kErrRefused)) << tc.name;
  }
  // Shows that the signer did sign for the pending key and that the refusal came afterwards.
  // string_agg joins all matching rows, so a second signing would give "pending,pending" and fail.
  EXPECT_EQ(home_->Value(fmt::format(
                "SELECT string_agg(detail->>'status', ',') FROM signer_audit WHERE org_id = '{}' "
                "AND op = 'SignHomeStatement' AND detail->>'sub' = '{}'",
                home, pending.user)),
            "pending");

  // With a store but no signer the call fails with an error of its own instead of reaching for a
  // null client.
  Core bare;
  bare.DB = Home().DB;
  Result<HomeStatementAnswer> unsigned_ =
      HomeStatement(bare, ctx, ParsedOrg(home), ParsedPerson(p.user), ParsedKey(p.key.kid));
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().text(), "core: no signer for SignHomeStatement");
}

// Takes a voucher apart and compares it with what the home recorded, then asks again with the
// clock set back to see which last_asked survives.
TEST_F(HomeStatementTest, VouchesOnceEveryCheckPassed) {
  Person p = HomePerson();
  auto v = NewVisit(p);
  ASSERT_TRUE(v->voucher);
  // The voucher travels as base64url text around an envelope, whose body is the document parsed
  // below.
  auto env = protocol::ParseEnvelope(*B64UrlDecode(v->voucher->voucher), protocol::kDocLimit);
  ASSERT_TRUE(env) << Err(env);
  auto body = env->Body();
  ASSERT_TRUE(body);
  auto voucher = protocol::ParseHomeVisitVoucher(AsText(*body));
  ASSERT_TRUE(voucher) << Err(voucher);
  // Times are in milliseconds: the voucher ends 120'000 ms, or two minutes, after its iat.
  EXPECT_EQ(v->voucher->not_after, voucher->iat + 120'000);
  EXPECT_EQ(voucher->sub, p.user);
  EXPECT_EQ(voucher->aud, org);
  // The trust document sent along has to match, byte for byte, what the home gives out for itself.
  EXPECT_EQ(*B64UrlDecode(v->voucher->home_trust), *HomeTrust(Home(), ctx, ParsedOrg(home)));
  EXPECT_EQ(Issued(p), fmt::format("1|admin|{}", org));

  // A second voucher for the key, person and audience keeps one row with
  // the later last_asked, whichever comes second.
  const std::string first = home_->Value(
      fmt::format("SELECT last_asked FROM home_approvals_issued WHERE kid = '{}'", p.key.kid));
  // Puts the home's clock one hour back for the second visit. A row that simply took over the
  // latest call's time would move last_asked back by that hour, and the comparison with first
  // would fail.
  Home().Now = [] {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now() - 1h);
  };
  auto again = NewVisit(p);
  // Restored before the checks, because an ASSERT that fails returns from the test at once.
  Home().Now = korvel::Clock();
  ASSERT_TRUE(again->voucher);
  EXPECT_EQ(Issued(p), fmt::format("1|admin|{}", org));
  EXPECT_EQ(home_->Value(fmt::format(
                "SELECT last_asked FROM home_approvals_issued WHERE kid = '{}'", p.key.kid)),
            first);
}

// Each case spoils one part of a request that otherwise uses p's real proof, issuer and subject.
// Whatever the reason, no issued row may be left behind.
TEST_F(HomeStatementTest, VoucherRefusals) {
  Person p = HomePerson();
  auto other = protocol::testing::RandomEd25519();
  const std::string iss = sso.idp.base();
  Bytes good = ProofOf(p, nullptr);
  // The tap is made once, over the good proof, and passed along in every case, including those
  // whose proof was changed.
  std::string tap = Tap(p, good);
  // The first case gives just the start of its message, as the rest is the parser's own text; that
  // is why the loop compares prefixes. The two cases with the other key differ: one keeps p's kid
  // under a foreign signature, the other names the foreign key consistently but isn't the key the
  // call is for. The last case gets as far as the signer, as its text shows.
  struct Case {
    std::string name;
    Bytes proof;
    std::string iss, sub, want;
  } cases[] = {
      {"not an envelope", ToBytes("{"), iss, p.sub, "the home proof isn't one: "},
      {"sealed by another key", ProofOf(p, nullptr, other.get()), iss, p.sub,
       "the home proof isn't this key's, for this home"},
      {"naming another key",
       ProofOf(
           p, [&](auto& hp) { hp.kid = other->Public().Kid(); }, other.get()),
       iss, p.sub, "the home proof isn't this key's, for this home"},
      {"naming another home", ProofOf(p, [&](auto& hp) { hp.home = "org_elsewhere"; }), iss, p.sub,
       "the home proof isn't this key's, for this home"},
      {"no passkey", ProofOf(p, [](auto& hp) { hp.passkey.clear(); }), iss, p.sub,
       "a voucher's home proof names the new passkey"},
      {"no issuer", good, "", p.sub,
       "a voucher names the SSO identity you signed in with at the client"},
      {"no subject", good, iss, "",
       "a voucher names the SSO identity you signed in with at the client"},
      {"an identity the home doesn't link", good, iss, "someone-else",
       "the home won't state it: signer SignHomeVisitVoucher: signer: home approval refused: the "
       "home's rows don't link that sign-in identity to the person"},
  };
  for (const Case& tc : cases) {
    Result<HomeVoucherResult> r =
        HomeVisitVoucher(Home(), ctx, ParsedOrg(home), ParsedPerson(p.user), ParsedKey(p.key.kid),
                         tc.proof, tap, tc.iss, tc.sub);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(r.error().text().starts_with(tc.want)) << tc.name << ": " << r.error().text();
    EXPECT_TRUE(Is(r.error(), kErrStatementRefused)) << tc.name;
  }
  // Checked once after the loop: a row written by any of the cases would still be there and raise
  // the count.
  EXPECT_EQ(Issued(p), "0||");
}

// A signer stand-in answering whatever envelope a test gives it.
class FakeSigner {
 public:
  // The handler keeps its own copy of answer and wraps the bytes it returns in the signer's JSON
  // reply, whatever path was asked for. Things that answer captured by reference must outlive this
  // object.
  explicit FakeSigner(std::function<Bytes(const net::Request&)> answer)
      : srv_(net::ServerOptions{}, [answer](const net::Request& r) {
          return net::MakeResponse(200, "application/json",
                                   json::Marshal(signer::EnvelopeResp{.envelope = answer(r)}));
        }) {
    // Port 0 lets the system pick a free port, so tests running side by side don't collide; the
    // client's base address is built from the port that comes back.
    auto port = srv_.ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(port) << Err(port);
    std::string base = fmt::format("http://127.0.0.1:{}", port ? *port : 0);
    client = std::make_shared<const signer::Client>(signer::Client{
        .HTTP = std::make_shared<const net::HttpClient>(net::ClientOptions{}), .Base = base});
  }
  std::shared_ptr<const signer::Client> client;

 private:
  net::HttpServer srv_;
};

// A signer that answers with something other than what was asked is a fault of the home, not a
// refusal to the person. Statements are tried with a wrong key and a wrong person, vouchers with
// one wrong field at a time.
TEST_F(HomeStatementTest, AnswersAboutAnotherKeyOrPersonAreFaults) {
  Person p = HomePerson();
  auto key = protocol::testing::RandomEd25519();
  const int64_t now_ms = UnixMilli(Clock(core));
  auto other = protocol::testing::RandomEd25519();
  auto statement = [&](const protocol::Signer& of, std::string sub) {
    // The stated key is approved, so the check on status that stops a pending key doesn't apply
    // here.
    protocol::HomeStatementKey k{.kid = of.Public().Kid(),
                                 .alg = "ed25519",
                                 .pub = B64UrlEncode(of.Public().Raw),
                                 .kinds = {"admin"},
                                 .status = "approved"};
    auto env = protocol::SealHomeStatement(*key, {.pv = 1,
                                                  .home = home,
                                                  .sub = std::move(sub),
                                                  .keys = {k},
                                                  .rev = 1,
                                                  .iat = now_ms,
                                                  .not_after = now_ms + 3'600'000});
    EXPECT_TRUE(env) << Err(env);
    return env ? ToBytes(env->Marshal()) : Bytes{};
  };
  Core c;
  c.DB = Home().DB;
  const std::string other_kid = other->Public().Kid();
  // The first answer has the right person with another key, the second the right key with another
  // person, so neither half of the check can be dropped unnoticed.
  for (Bytes answer : {statement(*other, p.user), statement(*p.key.key, "usr_other")}) {
    FakeSigner fake([&](const net::Request&) { return answer; });
    c.Signer = fake.client;
    Result<HomeStatementAnswer> r =
        HomeStatement(c, ctx, ParsedOrg(home), ParsedPerson(p.user), ParsedKey(p.key.kid));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "core: the home's signer stated another key or person");
    // Callers tell a fault from a refusal by this: a mismatch must not match kErrRefused.
    EXPECT_FALSE(Is(r.error(), kErrRefused));
  }

  Bytes proof = ProofOf(p, nullptr);
  for (auto edit : std::vector<std::function<void(protocol::HomeVisitVoucher&)>>{
           [](auto& v) { v.sub = "usr_other"; }, [&](auto& v) { v.kid = other_kid; },
           [](auto& v) { v.aud = "org_other"; }, [](auto& v) { v.home = "org_other"; }}) {
    // Built anew for each edit, so a change to sub doesn't carry over into the round that changes
    // kid, aud or home.
    protocol::HomeVisitVoucher v{.pv = 1,
                                 .home = home,
                                 .sub = p.user,
                                 .idp = {.iss = sso.idp.base(), .sub = p.sub},
                                 .aud = org,
                                 .kid = p.key.kid,
                                 .passkey = B64UrlEncode(RandomBytes(32)),
                                 .nonce = B64UrlEncode(RandomBytes(16)),
                                 .iat = now_ms};
    edit(v);
    auto env = protocol::SealHomeVisitVoucher(*key, v);
    ASSERT_TRUE(env) << Err(env);
    // The handler reads env by reference. fake is declared after env and so destroyed before it,
    // which keeps the reference valid as long as the server can answer.
    FakeSigner fake([&](const net::Request&) { return ToBytes(env->Marshal()); });
    c.Signer = fake.client;
    Result<HomeVoucherResult> r =
        HomeVisitVoucher(c, ctx, ParsedOrg(home), ParsedPerson(p.user), ParsedKey(p.key.kid), proof,
                         "{}", sso.idp.base(), p.sub);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "core: the home's signer vouched for another person, key or org");
  }
  // The home records an issue after it has checked the signer's answer: four vouchers were signed
  // here and still no row exists.
  EXPECT_EQ(Issued(p), "0||");
}

}  // namespace
}  // namespace korvel::core
