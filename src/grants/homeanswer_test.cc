// The home org's side of home questions and first-use notes: the form of a
// question, its proofs' caps at their edge; then, with both orgs on one
// instance (home a, asking org b) and the suite's real signer, the rows
// after the form: a question or note from the home itself, a signer of an
// older build (and the asker on this instance, which takes its 501 as
// "unavailable"), the signer's refusal whose reason stays at home, a signed
// verdict other than approval, and notes the signer refuses, which stay
// counted in the home's hourly budget; and the home-approval audit asking
// through the engine.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/home_ask_kind.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/home/homeaudit.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "grants/engine.h"
#include "grants/fed.h"
#include "grants/home_client.h"
#include "grants/home_federation.h"
#include "grants/test_grants_fixture.h"
#include "grants/test_home_client_probe.h"
#include "net/client.h"
#include "net/server.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"
#include "signer/rpc/client.h"
#include "signer/rpc/controller_signer.h"

namespace korvel::grants {
namespace homeanswer_test {

// The form rules in order, with the 64 KiB caps of the device's request,
// the home proof and the tap at their edge (65,536 bytes pass, 65,537
// don't). The envelope a question comes in is itself at most 64 KiB, so at
// the route such a question is refused before it is read.
TEST(HomeQuestionForm, RulesInOrder) {
  const std::string form =
      "a home-approval names key, kind (admin or tech) and either sub or, on a first visit, id";
  const std::string visit_form =
      "a first visit carries the home proof and the home passkey's tap, and no request";
  auto bytes = [](size_t n) { return Bytes(n, 'p'); };
  // A tap of n bytes: JSON text.
  auto tap = [](size_t n) { return json::RawJson{'"' + std::string(n - 2, 't') + '"'}; };
  auto visit = [&](FedReq& q) {
    q.sub.clear();
    q.id = protocol::HomeIdentity{.iss = "https://idp.test", .sub = "s1"};
    q.home_proof = bytes(10);
    q.assertion = tap(10);
  };
  struct Case {
    const char* name;
    std::function<void(FedReq&)> change;
    int status;  // 0: no refusal
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a question to sign", [](FedReq&) {}, 0, ""},
      {"another op", [](FedReq& q) { q.op = "home-first-use"; }, 400, "op"},
      {"from the home itself", [](FedReq& q) { q.from = "org_home"; }, 400,
       "an org doesn't ask itself"},
      {"a tech key", [](FedReq& q) { q.kind = "tech"; }, 0, ""},
      {"an owner key", [](FedReq& q) { q.kind = "owner"; }, 400, form},
      {"the device's request of 65,536 bytes", [&](FedReq& q) { q.proof = bytes(65536); }, 0, ""},
      {"the device's request of 65,537 bytes", [&](FedReq& q) { q.proof = bytes(65537); }, 400,
       "proof too large"},
      {"a first visit", visit, 0, ""},
      {"a home proof of 65,536 bytes",
       [&](FedReq& q) {
         visit(q);
         q.home_proof = bytes(65536);
       },
       0, ""},
      {"a home proof of 65,537 bytes",
       [&](FedReq& q) {
         visit(q);
         q.home_proof = bytes(65537);
       },
       400, "proof too large"},
      {"a tap of 65,536 bytes",
       [&](FedReq& q) {
         visit(q);
         q.assertion = tap(65536);
       },
       0, ""},
      {"a tap of 65,537 bytes",
       [&](FedReq& q) {
         visit(q);
         q.assertion = tap(65537);
       },
       400, "proof too large"},
      // The size comes before what a first visit may carry.
      {"a first visit with an oversized request",
       [&](FedReq& q) {
         visit(q);
         q.proof = bytes(65537);
       },
       400, "proof too large"},
      {"a first visit with a request",
       [&](FedReq& q) {
         visit(q);
         q.proof = bytes(1);
       },
       400, visit_form},
      {"a first visit without its tap",
       [&](FedReq& q) {
         visit(q);
         q.assertion = {};
       },
       400, visit_form},
      {"a statement", [](FedReq& q) { q.statement = "c3Q"; }, 400,
       "a request's hash and a statement come only with a first-use note (home-first-use)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FedReq q{.pv = 1,
             .op = "home-approval",
             .from = "org_asking",
             .to = "org_home",
             .key = "kid_x",
             .sub = "usr_x",
             .kind = "admin"};
    c.change(q);
    std::optional<HomeClient::HomeReply> got =
        HomeClientProbe::questionRefusal(ParsedOrg("org_home"), q);
    ASSERT_EQ(got.has_value(), c.status != 0);
    if (!got) continue;
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->error, c.error);
    EXPECT_TRUE(got->signed_.empty());
    EXPECT_TRUE(got->trust.empty());
  }
}

class HomeAnswers : public testing::GrantsFixture {
 protected:
  void SetUp() override {
    GrantsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("DELETE FROM home_approvals_issued; DELETE FROM home_seen; DELETE FROM home_approvals");
    RecordHomeAsks();
  }

  // A person of a with a device key; its admin device row at a in status
  // (none when empty), and a's record that it answered b about the key
  // (the signer's evidence) when answered.
  HomePerson MakePerson(std::string_view status, bool answered) {
    HomePerson p = NewHomePerson(ParsedOrg(a));
    if (!status.empty())
      Sql(fmt::format(
          "INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES ('{}', '{}', "
          "'{}', '{}', 'laptop')",
          a, p.kid, p.user, status));
    if (answered)
      Sql(fmt::format(
          "INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind, last_asked) VALUES "
          "('{}', '{}', '{}', '{}', 'admin', now() - interval '1 day')",
          a, p.kid, p.user, b));
    return p;
  }
  // A question (or, with op "home-first-use", a note) from `from` to a
  // about the person's key, sealed by this instance's controller key.
  std::string Sealed(const HomePerson& p, std::string_view op = "home-approval",
                     std::string from = "") {
    if (from.empty()) from = b;
    auto trust = engine->fed().currentTrust(ctx, ParsedOrg(from));
    EXPECT_TRUE(trust) << trust.error().text();
    FedReq q{.pv = 1,
             .op = std::string(op),
             .from = from,
             .to = a,
             .ts = UnixMilli(engine->fed().Now()),
             .nonce = newNonce(),
             .trust = trust.value_or(Bytes{}),
             .key = p.kid,
             .sub = p.user,
             .kind = "admin"};
    if (op == "home-first-use") {
      q.req_hash = protocol::BodyHash(std::string_view(R"({"op":"work"})"));
      q.statement = B64UrlEncode(ToBytes("the statement the device presented"));
    }
    auto env = core::CtlSigner(core).Seal(ctx, "fed-req", ToBytes(json::Marshal(q)));
    EXPECT_TRUE(env) << env.error().text();
    return env ? env->Marshal() : std::string();
  }
  std::string Issued(const HomePerson& p) {
    return Value(fmt::format(
        "SELECT coalesce((SELECT (last_asked > now() - interval '1 hour')::text FROM "
        "home_approvals_issued WHERE org_id = '{}' AND kid = '{}' AND aud = '{}'), '<none>')",
        a, p.kid, b));
  }
  int64_t SignerRows(std::string_view op) {
    return std::stoll(Value(fmt::format("SELECT count(*) FROM signer_audit WHERE op = '{}'", op)));
  }
};

// A key the home revoked: its signed verdict is answered 200 with the
// home's trust document, and the issue is recorded for later notices.
TEST_F(HomeAnswers, ASignedVerdictOtherThanApproval) {
  HomePerson p = MakePerson("revoked", true);
  HomeClient::HomeReply r = engine->home().answerHomeApproval(ctx, ParsedOrg(a), Sealed(p));
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(r.error.empty());
  EXPECT_FALSE(r.trust.empty());
  auto said = HomeClientProbe::homeBodyOf(r.signed_);
  ASSERT_TRUE(said) << said.error().text();
  EXPECT_EQ(said->status, "revoked");
  EXPECT_EQ(said->aud, b);
  EXPECT_EQ(said->key.kid, p.kid);
  EXPECT_EQ(Issued(p), "true");
}

// The rows after the form, each with its status and text; none of them
// records an issue.
TEST_F(HomeAnswers, RefusalsAfterTheForm) {
  // A key the home never answered b about, and no device request: the real
  // signer refuses it with its own reason, which stays here.
  HomePerson unasked = MakePerson("approved", false);
  const int64_t refused_before = SignerRows("SignHomeApproval.refused");
  HomeClient::HomeReply signer_no =
      engine->home().answerHomeApproval(ctx, ParsedOrg(a), Sealed(unasked));
  EXPECT_EQ(signer_no.status, 403);
  EXPECT_EQ(signer_no.error, "the home's signer gave no answer");
  EXPECT_TRUE(signer_no.signed_.empty());
  EXPECT_EQ(SignerRows("SignHomeApproval.refused"), refused_before + 1);
  EXPECT_EQ(Issued(unasked), "<none>");

  // From the home org itself, as a question and as a note.
  HomePerson p = MakePerson("approved", true);
  HomeClient::HomeReply self =
      engine->home().answerHomeApproval(ctx, ParsedOrg(a), Sealed(p, "home-approval", a));
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.error, "an org doesn't ask itself");
  HomeClient::HomeReply self_note =
      engine->home().answerHomeFirstUse(ctx, ParsedOrg(a), Sealed(p, "home-first-use", a));
  EXPECT_EQ(self_note.status, 400);
  EXPECT_EQ(self_note.error, "an org doesn't note itself");
}

// A signer of an older build, whose operation list lacks SignHomeApproval
// (every other operation it answers as the real one does): the home's
// route answers 501, and the asker on this same instance takes that as
// "unavailable": one try, no wait, no alarm.
TEST_F(HomeAnswers, ASignerWithoutHomeApprovals) {
  const auto real = core.Signer;
  net::HttpServer older(net::ServerOptions{}, [&](const net::Request& r) {
    if (r.path == "/v1/signer/ops")
      return net::MakeResponse(200, "application/json", R"(["SignFedReq","SignHomeStatement"])");
    auto got = real->HTTP->Do(Context::Background(),
                              {.method = r.method, .path = real->Base + r.path, .body = r.body});
    if (!got) return net::MakeResponse(502, "text/plain", got.error().text());
    return net::MakeResponse(got->status, "application/json", got->body);
  });
  auto port = older.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().text();
  core.Signer = std::make_shared<const signer::Client>(
      signer::Client{.HTTP = std::make_shared<const net::HttpClient>(
                         net::ClientOptions{.base_url = fmt::format("http://127.0.0.1:{}", *port)}),
                     .Base = ""});
  HomePerson p = MakePerson("approved", true);
  HomeClient::HomeReply r = engine->home().answerHomeApproval(ctx, ParsedOrg(a), Sealed(p));
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.error, "this controller's signer doesn't sign home approvals yet");

  // b asks a, held here, through this instance's own listener.
  engine->fed().LocalURL = core.URLs.front();
  const std::string visitor = NewUser(b);
  auto asked = engine->home().HomeApproval(ctx, {.Org = ParsedOrg(b),
                                                 .Home = ParsedOrg(a),
                                                 .Kid = ParsedKey(p.kid),
                                                 .UserID = ParsedPerson(visitor),
                                                 .Kind = HomeAskKind::kAdmin,
                                                 .Fresh = true});
  core.Signer = real;
  older.Close();
  ASSERT_FALSE(asked);
  EXPECT_TRUE(Is(asked.error(), core::kErrSignedHomeUnavailable)) << asked.error().text();
  EXPECT_EQ(asked.error().text(), core::kErrSignedHomeUnavailable.text());
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(alarms.empty());
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM home_approvals WHERE kid = '{}'", p.kid)), "0");
}

// First-use notes the home's signer refuses (this suite's signer holds no
// registry root, so it judges no note) are answered 403 and stay counted:
// the eleventh note of the hour for that org and key is answered 429
// before anything is signed.
TEST_F(HomeAnswers, RefusedNotesStayCounted) {
  HomePerson p = MakePerson("approved", true);
  const int64_t refused_before = SignerRows("SignHomeApproval.refused");
  for (int i = 0; i < 10; ++i) {
    HomeClient::HomeReply r =
        engine->home().answerHomeFirstUse(ctx, ParsedOrg(a), Sealed(p, "home-first-use"));
    EXPECT_EQ(r.status, 403) << i << ": " << r.error;
    EXPECT_EQ(r.error, "the home's signer gave no answer") << i;
  }
  EXPECT_EQ(SignerRows("SignHomeApproval.refused"), refused_before + 10);
  HomeClient::HomeReply over =
      engine->home().answerHomeFirstUse(ctx, ParsedOrg(a), Sealed(p, "home-first-use"));
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.error, "too many first-use notes from this org");
  EXPECT_EQ(SignerRows("SignHomeApproval.refused"), refused_before + 10);
  // Another key of the same org still has its own ten.
  HomePerson q = MakePerson("approved", true);
  EXPECT_EQ(
      engine->home().answerHomeFirstUse(ctx, ParsedOrg(a), Sealed(q, "home-first-use")).status,
      403);
  EXPECT_EQ(Issued(p), "false");  // the issue of a day ago stays as it was
}

// The home-approval audit with the engine as this instance's home
// federation: each device of a person of a working in b is asked afresh
// over this instance's own route, answered by the real signer from a's rows,
// verified and kept; the rows and the signed answers agree.
TEST_F(HomeAnswers, TheAuditAsksThroughTheEngine) {
  engine->fed().LocalURL = core.URLs.front();
  core.Home = std::make_shared<EngineHomeFederation>(core, *engine);
  HomePerson approved = MakePerson("approved", true);
  Sql(fmt::format(
      "INSERT INTO role_bindings (org_id, user_id, role, source) VALUES ('{}', '{}', 'admin', "
      "'direct')",
      b, approved.user));
  // A second device of the same person, revoked at home.
  HomePerson second = NewHomePerson(ParsedOrg(a));
  Sql(fmt::format(
      "INSERT INTO admin_devices (org_id, kid, user_id, status, name) VALUES ('{0}', '{1}', "
      "'{2}', 'revoked', 'old laptop');"
      "INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind) VALUES ('{0}', '{1}', "
      "'{2}', '{3}', 'admin')",
      a, second.kid, approved.user, b));
  auto r = core::HomeAudit(core, ctx, "9.9.9-audit");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->pairs, 2);
  EXPECT_EQ(r->agree, 2);
  EXPECT_TRUE(r->differences.empty()) << json::Marshal(*r);
  EXPECT_TRUE(r->not_asked.empty()) << json::Marshal(*r);
  EXPECT_TRUE(r->clean) << json::Marshal(*r);
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(status, ',' ORDER BY status) FROM home_approvals "
                              "WHERE org_id = '{}' AND home_org = '{}' AND user_id = '{}'",
                              b, a, approved.user)),
            "approved,revoked");
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(alarms.empty());
}

}  // namespace homeanswer_test
}  // namespace korvel::grants
