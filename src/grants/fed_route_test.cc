// Two real `korvel control` processes, each with its own database and its
// own `korvel signer`, and one loopback registry naming an org of each. The
// test process writes documents as either org over that side's store and
// signer; every delivery lands on the other process's /v1/fed/ routes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "auth/oidc.h"
#include "auth/testing/idp.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/fleet/ca.h"
#include "core/home/homesource.h"
#include "core/home/visit.h"
#include "core/identity/homestatus.h"
#include "core/identity/oidc_rules.h"
#include "core/org/orgs.h"
#include "core/ports/home_federation.h"
#include "grants/errors.h"
#include "grants/home_federation.h"
#include "grants/test_fed_sides.h"
#include "grants/test_home_client_probe.h"
#include "grants/test_verify_by.h"
#include "grants/test_visitor.h"
#include "net/client.h"
#include "protocol/envelope.h"
#include "protocol/verify.h"
#include "signer/rpc/controller_signer.h"

namespace korvel::grants {
namespace fed_route_test {

using testing::Side;

class FedRoutes : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    one_.reset();
    two_.reset();
    reg_.reset();
    tpm_.reset();
  }

  void SetUp() override {
    KORVEL_REQUIRE_PG();
    if (two_) return;
    auto t = tpm::testing::SwTPM::Start();
    ASSERT_TRUE(t) << t.error().text();
    tpm_ = std::move(*t);
    reg_ = std::make_unique<core::testing::FakeRegistry>();
    reg_->Genesis(false);
    auto one = std::make_unique<Side>(), two = std::make_unique<Side>();
    Status made = testing::MakeSide(*one, "one", *reg_, *tpm_, owner_);
    ASSERT_TRUE(made) << made.error().text();
    made = testing::MakeSide(*two, "two", *reg_, *tpm_, owner_);
    ASSERT_TRUE(made) << made.error().text();
    one_ = std::move(one);
    two_ = std::move(two);
  }

  net::Response Call(const Side& s, const std::string& path, const std::string& body,
                     std::string method = "POST") {
    net::HttpClient hc({.base_url = s.url});
    auto got = hc.Do(ctx, {.method = method, .path = path, .body = body});
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : net::Response{.status = 0};
  }

  void TearDown() override {
    // The engines outlive the test whose waits they record.
    for (Side* s : {one_.get(), two_.get()})
      if (s) Probe(s->engine->home()).SetHomeAfter(Sleeper());
  }

  // e checks home answers with its shared verifier, and its back-off waits
  // are recorded in `waits` rather than waited.
  void AskThrough(Engine& e) {
    e.home().SetVerifier(std::make_shared<SharedHomeVerifier>(e.home()));
    Probe(e.home()).SetHomeAfter([this](const Context&, Duration d) -> Status {
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      return Ok();
    });
  }
  // A new device key known on both sides: its key id.
  std::string KeyOnBoth() {
    const Bytes raw = RandomBytes(32);
    const std::string kid = protocol::Kid("ed25519", raw);
    const std::string key_sql =
        fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES ('{}', 'ed25519', '\\x{}')",
                    kid, HexEncode(raw));
    for (const Side* s : {one_.get(), two_.get()}) {
      Status st = s->Sql(key_sql);
      EXPECT_TRUE(st) << st.error().text();
    }
    return kid;
  }

  const Context ctx = Context::Background();
  std::vector<int64_t> waits;
  static inline std::unique_ptr<tpm::testing::SwTPM> tpm_;
  static inline std::unique_ptr<core::testing::FakeRegistry> reg_;
  static inline auth::testing::SoftAuthenticator owner_{"ES256"};
  static inline std::unique_ptr<Side> one_, two_;
};

// Offer, accept and activation across the two processes: each copy ends
// "active" at seq 3, the grantee's through the refresh carried back.
TEST_F(FedRoutes, OfferAcceptActivateBetweenProcesses) {
  auto offer = testing::SignedOffer(*one_, two_->org);
  ASSERT_TRUE(offer) << offer.error().text();
  ASSERT_TRUE(one_->engine->docs().recordThen(ctx, ParsedOrg(one_->org), *offer, "user:usr_owner"));
  Sent s = one_->engine->docs().deliver(ctx, ParsedOrg(one_->org), two_->org, *offer);
  ASSERT_TRUE(s.err) << s.err.error().text();
  EXPECT_EQ(s.answer->state, "offered");
  const std::string& id = offer->Doc.id;
  EXPECT_EQ(two_->Value("SELECT my_role || ' ' || state FROM grants WHERE id = '" + id + "'"),
            "grantee offered");

  auto accept = testing::SignedNext(*two_, id, "accept");
  ASSERT_TRUE(accept) << accept.error().text();
  ASSERT_TRUE(
      two_->engine->docs().recordThen(ctx, ParsedOrg(two_->org), *accept, "user:usr_owner"));
  Sent back = two_->engine->docs().deliverDoc(ctx, ParsedOrg(two_->org), one_->org, *accept);
  ASSERT_TRUE(back.err) << back.err.error().text();
  ASSERT_EQ(back.answer->state, "active");
  auto refresh = Parse(back.answer->doc);
  ASSERT_TRUE(refresh) << refresh.error().text();
  auto in = two_->engine->docs().receive(ctx, ParsedOrg(two_->org), one_->org, *refresh,
                                         back.answer->trust);
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(one_->Value("SELECT state || ' ' || seq FROM grants WHERE id = '" + id + "'"),
            "active 3");
  EXPECT_EQ(two_->Value("SELECT state || ' ' || seq FROM grants WHERE id = '" + id + "'"),
            "active 3");
  EXPECT_EQ(one_->Value("SELECT count(*) FROM fed_peers WHERE foreign_org = '" + two_->org + "'"),
            "1");

  // "list" answers the documents shared with the asker.
  auto env = one_->engine->fed().fedEnvelope(ctx, ParsedOrg(one_->org), two_->org, "list", {});
  ASSERT_TRUE(env) << env.error().text();
  net::Response listed = Call(*two_, "/v1/fed/" + two_->org + "/grants", env->first);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body.find(R"({"docs":[{"tv":1,"p":"grant")"), 0u) << listed.body;
}

// The route's own answers: envelope failures 401, a body of 65,537 bytes
// included; an unknown op 400; a replayed request 403; the bundle of an org
// held and of one that isn't.
TEST_F(FedRoutes, RouteAnswers) {
  const std::string grants = "/v1/fed/" + two_->org + "/grants";
  for (const std::string& body : {std::string("{}"), std::string(65537, 'x')}) {
    net::Response r = Call(*two_, grants, body);
    EXPECT_EQ(r.status, 401) << r.body.substr(0, 100);
  }
  net::Response junk = Call(*two_, grants, "{}");
  EXPECT_EQ(junk.body, "{\"state\":\"\",\"error\":\"unauthenticated\"}\n");
  EXPECT_EQ(junk.headers.Get("Content-Type"), "application/json");

  auto env = one_->engine->fed().fedEnvelope(ctx, ParsedOrg(one_->org), two_->org, "nothing", {});
  ASSERT_TRUE(env) << env.error().text();
  net::Response op = Call(*two_, grants, env->first);
  EXPECT_EQ(op.status, 400);
  EXPECT_EQ(op.body, "{\"state\":\"\",\"error\":\"op\"}\n");
  net::Response replay = Call(*two_, grants, env->first);
  EXPECT_EQ(replay.status, 403);
  EXPECT_NE(replay.body.find("nonce seen"), std::string::npos) << replay.body;

  net::Response bundle = Call(*two_, "/v1/fed/" + two_->org + "/bundle", "", "GET");
  EXPECT_EQ(bundle.status, 200);
  EXPECT_NE(bundle.body.find(R"("state":"active")"), std::string::npos) << bundle.body;
  EXPECT_NE(bundle.body.find(R"("proof":)"), std::string::npos) << bundle.body;
  // An org the store doesn't hold, of its form or not.
  for (std::string org : {"org_unknown", "nope", "org_bad-char", "ORG_A"}) {
    net::Response unknown = Call(*two_, "/v1/fed/" + org + "/bundle", "", "GET");
    EXPECT_EQ(unknown.status, 404) << org;
    EXPECT_EQ(unknown.body, "{\"state\":\"\",\"error\":\"unknown org\"}\n") << org;
  }
  // A sealed request posted under an org not of its form is one for
  // another org.
  auto sealed = one_->engine->fed().fedEnvelope(ctx, ParsedOrg(one_->org), two_->org, "list", {});
  ASSERT_TRUE(sealed) << sealed.error().text();
  net::Response elsewhere = Call(*two_, "/v1/fed/nope/grants", sealed->first);
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_EQ(elsewhere.body, "{\"state\":\"\",\"error\":\"grants: doc refused: the request is for " +
                                two_->org + ", not nope\"}\n");
}

// Every sealed route posted under an org text not of its form answers what
// the request's own checks answer: unauthenticated, for another org, or (a
// request addressed to that very text) the store's refusal of it.
TEST_F(FedRoutes, RoutesUnderAnOrgNotOfItsForm) {
  const std::string store_refusal = "store: an org id is required";
  auto sealed_to = [&](const std::string& to) {
    auto env = one_->engine->fed().fedEnvelope(ctx, ParsedOrg(one_->org), to, "list", {});
    EXPECT_TRUE(env) << env.error().text();
    return env ? env->first : std::string();
  };
  struct Case {
    std::string path_org;
    std::string to;  // the org the request is sealed to; none: a body that isn't sealed
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nope", "", 401, "unauthenticated"},
      {"nope", two_->org, 403,
       "grants: doc refused: the request is for " + two_->org + ", not nope"},
      {"nope", "nope", 403, store_refusal},
      {"ORG_A", "ORG_A", 403, store_refusal},
      {"org_bad-char", two_->org, 403,
       "grants: doc refused: the request is for " + two_->org + ", not org_bad-char"},
  };
  for (const char* route : {"grants", "home-approval", "home-first-use"})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route) + " under " + c.path_org + " to " + c.to);
      // Sealed anew for each route: a nonce spent on one would be a replay
      // on the next.
      const std::string body = c.to.empty() ? "{}" : sealed_to(c.to);
      net::Response r = Call(*two_, "/v1/fed/" + c.path_org + "/" + route, body);
      EXPECT_EQ(r.status, c.status) << r.body;
      std::string error;
      if (std::string_view(route) == "grants") {
        FedResp resp;
        ASSERT_TRUE(json::Unmarshal(r.body, &resp)) << r.body;
        error = resp.error;
      } else {
        HomeResp resp;
        ASSERT_TRUE(json::Unmarshal(r.body, &resp)) << r.body;
        error = resp.error;
      }
      EXPECT_EQ(error, c.error);
    }
}

// A person of one's org visiting two's org with a device key known on both:
// two asks one's real control, whose real signer signs the home's verdict;
// two verifies it, keeps it, raises its seen floor and serves the kept
// answer for the next ask without a new question.
TEST_F(FedRoutes, HomeApprovalAskedAcross) {
  const Side& home = *one_;
  const Side& asking = *two_;
  const std::string kid = KeyOnBoth();
  // The home answered two about this key before: the signer's evidence
  // when no device request comes along.
  ASSERT_TRUE(home.Sql(fmt::format(
      "INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind, last_asked) VALUES "
      "('{}', '{}', 'usr_owner', '{}', 'admin', now() - interval '1 day')",
      home.org, kid, asking.org)));
  ASSERT_TRUE(asking.Sql(
      fmt::format("INSERT INTO users (id, display_name, ident, home_org, home_sub) VALUES "
                  "('usr_VISIT000000000000000000000', 'Visitor', 'visitor', '{}', 'usr_owner')",
                  home.org)));
  Engine& e = *asking.engine;
  AskThrough(e);
  const core::HomeAsk ask{.Org = ParsedOrg(asking.org),
                          .Home = ParsedOrg(home.org),
                          .Kid = ParsedKey(kid),
                          .UserID = ParsedPerson("usr_VISIT000000000000000000000"),
                          .Kind = HomeAskKind::kAdmin};
  const std::string signed_rows = "SELECT count(*) FROM signer_audit WHERE op = 'SignHomeApproval'";
  const std::string before = home.Value(signed_rows);

  Result<core::HomeAnswer> got = e.home().HomeApproval(ctx, ask);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->Envelope.empty());
  EXPECT_FALSE(got->Trust.empty());
  EXPECT_FALSE(got->Request.empty());
  EXPECT_GT(got->NotAfter, got->Iat);
  EXPECT_EQ(asking.Value(fmt::format(
                "SELECT status FROM home_approvals WHERE org_id = '{}' AND "
                "home_org = '{}' AND kid = '{}' AND user_id = 'usr_VISIT000000000000000000000'",
                asking.org, home.org, kid)),
            Text(got->Status));
  EXPECT_EQ(
      asking.Value(fmt::format("SELECT count(*) FROM home_seen WHERE org_id = '{}'", asking.org)),
      "1");
  EXPECT_EQ(home.Value(fmt::format("SELECT last_asked > now() - interval '1 hour' FROM "
                                   "home_approvals_issued WHERE kid = '{}'",
                                   kid)),
            "true");
  const std::string after_one = home.Value(signed_rows);
  EXPECT_NE(after_one, before);

  // Within its minute (or its TTL when approved) the kept answer serves.
  Result<core::HomeAnswer> again = e.home().HomeApproval(ctx, ask);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Envelope, got->Envelope);
  EXPECT_TRUE(again->Request.empty());
  EXPECT_EQ(home.Value(signed_rows), after_one);

  // Fresh skips the kept answer and asks anew.
  core::HomeAsk fresh = ask;
  fresh.Fresh = true;
  Result<core::HomeAnswer> anew = e.home().HomeApproval(ctx, fresh);
  ASSERT_TRUE(anew) << anew.error().text();
  EXPECT_NE(anew->Envelope, got->Envelope);
  EXPECT_NE(home.Value(signed_rows), after_one);

  // Two simultaneous identical asks: one question, one answer for both.
  std::atomic<bool> asked{false};
  e.home().SetVerifier(
      std::make_shared<testing::VerifyBy>([&e, &asked](const Context& c, const HomeCheck& check) {
        asked = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the joiner joins meanwhile
        return e.home().VerifyHomeShared(c, check);
      }));
  const std::string before_pair = home.Value(signed_rows);
  Result<core::HomeAnswer> first = Fail("not asked");
  std::thread asker([&] { first = e.home().HomeApproval(ctx, fresh); });
  while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Probe(e.home()).homeFlights(), 1u);
  Result<core::HomeAnswer> joined = e.home().HomeApproval(ctx, fresh);
  asker.join();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(joined->Envelope, first->Envelope);
  EXPECT_EQ(std::stoi(home.Value(signed_rows)), std::stoi(before_pair) + 1);
  EXPECT_EQ(Probe(e.home()).homeFlights(), 0u);

  // Not a question for another org: nothing is sent.
  core::HomeAsk self = ask;
  self.Home = ParsedOrg(asking.org);
  Result<core::HomeAnswer> refused = e.home().HomeApproval(ctx, self);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), core::kErrNoHomeAnswer));
  EXPECT_EQ(refused.error().text(),
            core::kErrNoHomeAnswer.text() + ": not a question for another org");
}

// The core's decision on a visiting person's device with the engine as
// two's home federation (source "signed"): one's real word decides, whatever
// the rows' word here, and a home that gives no verified answer (its signer
// refuses a key it never answered two about) is tried three times and is
// never an approval.
TEST_F(FedRoutes, TheDecisionOnAVisitorsDeviceAsksTheHome) {
  const Side& home = *one_;
  Side& asking = *two_;
  core::Core& c = *asking.core;
  Engine& e = *asking.engine;
  AskThrough(e);
  const auto before = c.Home;
  c.Home = core::WithHomeSource(std::make_shared<EngineHomeFederation>(c, e),
                                [](const Context&) { return std::string("signed"); });
  // A person of one's (usr_hdecide there) with a visiting account here.
  ASSERT_TRUE(home.Sql(
      fmt::format("INSERT INTO users (id, display_name, ident, home_org) VALUES ('usr_hdecide', "
                  "'Person', 'hdecide', '{}')",
                  home.org)));
  ASSERT_TRUE(asking.Sql(
      fmt::format("INSERT INTO users (id, display_name, ident, home_org, home_sub) VALUES "
                  "('usr_DECIDE00000000000000000000', 'Visitor', 'decide', '{}', 'usr_hdecide')",
                  home.org)));
  struct Case {
    const char* name;
    std::string status;  // of the key's admin device row at home
    bool answered;       // the home answered two about the key before
    std::string decided;
    std::vector<int64_t> waits;
  } cases[] = {
      {"approved at home", "approved", true, "approved", {}},
      {"revoked at home", "revoked", true, "revoked", {}},
      {"no verified answer", "approved", false, "", {2, 4}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    waits.clear();
    const std::string kid = KeyOnBoth();
    ASSERT_TRUE(home.Sql(
        fmt::format("INSERT INTO admin_devices (org_id, kid, user_id, status) VALUES ('{}', '{}', "
                    "'usr_hdecide', '{}')",
                    home.org, kid, tc.status)));
    if (tc.answered) {
      ASSERT_TRUE(home.Sql(
          fmt::format("INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind) VALUES "
                      "('{}', '{}', 'usr_hdecide', '{}', 'admin')",
                      home.org, kid, asking.org)));
    }
    const std::string decided =
        core::homeStatus(c, ctx, [] { return std::string("approved"); },
                         {.Org = ParsedOrg(asking.org),
                          .Home = ParsedOrg(home.org),
                          .Kid = ParsedKey(kid),
                          .UserID = ParsedPerson("usr_DECIDE00000000000000000000"),
                          .Kind = HomeAskKind::kAdmin});
    if (tc.decided.empty())
      EXPECT_NE(decided, "approved");
    else
      EXPECT_EQ(decided, tc.decided);
    EXPECT_EQ(waits, tc.waits);
  }
  c.Home = before;
}

// The home's route refuses a question of the wrong form, in order, with
// its status and text; the signer is never reached.
TEST_F(FedRoutes, HomeApprovalQuestionForms) {
  const Side& home = *one_;
  const Side& asking = *two_;
  auto trust = asking.engine->fed().currentTrust(ctx, ParsedOrg(asking.org));
  ASSERT_TRUE(trust) << trust.error().text();
  auto base = [&] {
    return FedReq{.pv = 1,
                  .op = "home-approval",
                  .from = asking.org,
                  .to = home.org,
                  .ts = UnixMilli(asking.engine->fed().Now()),
                  .nonce = newNonce(),
                  .trust = *trust,
                  .key = "kid_x",
                  .sub = "usr_owner",
                  .kind = "admin"};
  };
  const std::string form =
      "a home-approval names key, kind (admin or tech) and either sub or, on a first visit, id";
  struct Case {
    const char* name;
    std::function<void(FedReq&)> change;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"op", [](FedReq& q) { q.op = "grant"; }, 400, "op"},
      {"no key", [](FedReq& q) { q.key.clear(); }, 400, form},
      {"sub and id", [](FedReq& q) { q.id = protocol::HomeIdentity{.iss = "i", .sub = "s"}; }, 400,
       form},
      {"neither", [](FedReq& q) { q.sub.clear(); }, 400, form},
      {"kind", [](FedReq& q) { q.kind = "owner"; }, 400, form},
      {"first visit with a request",
       [](FedReq& q) {
         q.sub.clear();
         q.id = protocol::HomeIdentity{.iss = "i", .sub = "s"};
         q.proof = ToBytes("x");
         q.home_proof = ToBytes("y");
         q.assertion = {"{}"};
       },
       400, "a first visit carries the home proof and the home passkey's tap, and no request"},
      {"home proof without id", [](FedReq& q) { q.home_proof = ToBytes("y"); }, 400,
       "a home proof and a home passkey's tap come only with a first visit's question (id)"},
      {"req hash", [](FedReq& q) { q.req_hash = "h"; }, 400,
       "a request's hash and a statement come only with a first-use note (home-first-use)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FedReq q = base();
    c.change(q);
    auto env = core::CtlSigner(*asking.core).Seal(ctx, "fed-req", ToBytes(json::Marshal(q)));
    ASSERT_TRUE(env) << env.error().text();
    net::Response r = Call(home, "/v1/fed/" + home.org + "/home-approval", env->Marshal());
    HomeResp resp;
    ASSERT_TRUE(json::Unmarshal(r.body, &resp)) << r.body;
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(resp.error, c.error);
    EXPECT_TRUE(resp.signed_.empty());
  }
}

// First visits to two's org by people of one's org, through the engine
// installed as two's home federation: two's engine asks one's real
// control, whose real signer answers from one's own records. An approved
// computer gets its visiting account and the home's answer is kept; a
// pending one is refused as the home's verdict, once; while one's control
// is down the question is tried three times, then the visit is refused;
// after the home's trust document moves to a new epoch the seen epoch
// rises with its next answer.
TEST_F(FedRoutes, FirstVisitsAskTheHomeAcross) {
  const Side& home = *one_;
  Side& visited = *two_;
  core::Core& c = *visited.core;
  auth::testing::TestKey sso("ES256", "visit-sso");
  auth::testing::TestIdp idp;
  idp.Publish({&sso});
  c.Access.RP = {.id = std::string(auth::testing::kTestRpId),
                 .origins = {std::string(auth::testing::kTestOrigin)}};
  c.Access.OIDC = std::make_shared<auth::OIDC>(auth::OIDCOptions{
      .Rules = core::ControlRuleSource(*c.DB), .JWKS = std::make_shared<auth::JWKSCache>()});
  ASSERT_TRUE(visited.Sql(fmt::format(
      "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role, home_org) VALUES "
      "('{}', 'r-visit', '{}', 'c1', 'staff', 'admin', '{}')",
      visited.org, idp.base(), home.org)));
  Engine& e = *visited.engine;
  AskThrough(e);
  auto port = std::make_shared<EngineHomeFederation>(c, e);
  c.Home = port;
  protocol::NonceCache nonces{std::chrono::minutes(10)};
  uint64_t ctr = 0;

  // One computer's first visit as the client makes it, run by two's core.
  auto visit = [&](testing::Visitor& v) -> Result<core::VisitResp> {
    const Time t = core::Clock(c);
    core::VisitReq req;
    static_cast<protocol::ReqCommon&>(req) = {.op = "admin-visit",
                                              .pv = 1,
                                              .aud = c.ControllerID,
                                              .org = visited.org,
                                              .ts = UnixMilli(t),
                                              .nonce = B64UrlEncode(RandomBytes(16)),
                                              .ctr = ctr++};
    auth::testing::SoftAuthenticator here;
    req.registration = json::RawJson{here.Register(KORVEL_TRY(auth::RequestChallenge(req.nonce)))};
    req.user_handle = RandomBytes(16);
    const int64_t now_s = UnixMilli(t) / 1000;
    req.sso = core::SSOProof{.id_token = sso.Sign(fmt::format(
                                 R"({{"iss":"{}","sub":"{}","aud":"c1","exp":{},"iat":{},)"
                                 R"("nonce":"{}","groups":["staff"],"email":"{}@example.com"}})",
                                 idp.base(), v.sub, now_s + 300, now_s, req.nonce, v.sub))};
    req.device_name = "laptop";
    req.key_kind = "tpm";
    req.home_proof = KORVEL_TRY(v.Proof(ParsedOrg(home.org), visited.org, t));
    req.assertion = json::RawJson{KORVEL_TRY(v.Tap(req.home_proof, home.signer->config.rp.id))};
    auto env = KORVEL_TRY(protocol::Seal(*v.key, "dev-req", json::Marshal(req), true));
    protocol::Verification checked = protocol::VerifyRequest(
        env.Marshal(), "admin-visit",
        {.aud = c.ControllerID, .nonces = &nonces, .self_introducing = {"admin-visit"}});
    KORVEL_TRY(checked.status);
    return core::Visit(c, ctx, *checked.verified, req);
  };
  const std::string refused =
      "refused by policy: your home org didn't vouch for this computer here: sign in to your home "
      "org once on this computer, then visit again (this org's Admins can see why)";
  auto why = [&] {
    return visited.Value(fmt::format(
        "SELECT detail->>'why' FROM audit WHERE org_id = '{}' AND verb = 'person.visit.refused' "
        "ORDER BY id DESC LIMIT 1",
        visited.org));
  };

  testing::Visitor p;
  p.iss = idp.base();
  ASSERT_TRUE(home.Script(p.HomeRows(ParsedOrg(home.org))));
  Result<core::VisitResp> made = visit(p);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->home_org, home.org);
  EXPECT_FALSE(made->added_device);
  EXPECT_EQ(visited.Value(fmt::format("SELECT home_sub FROM users WHERE id = '{}'", made->user)),
            p.user);
  EXPECT_EQ(visited.Value(fmt::format("SELECT status || '|' || user_id FROM home_approvals WHERE "
                                      "org_id = '{}' AND home_org = '{}' AND kid = '{}'",
                                      visited.org, home.org, p.kid)),
            "approved|" + made->user);
  EXPECT_EQ(visited.Value(fmt::format(
                "SELECT count(*) FROM home_seen WHERE org_id = '{}' AND home_org = '{}'",
                visited.org, home.org)),
            "1");
  EXPECT_EQ(home.Value(fmt::format("SELECT user_id FROM home_approvals_issued WHERE kid = '{}' "
                                   "AND aud = '{}'",
                                   p.kid, visited.org)),
            p.user);
  EXPECT_TRUE(waits.empty());

  testing::Visitor q;
  q.iss = idp.base();
  ASSERT_TRUE(home.Script(q.HomeRows(ParsedOrg(home.org), "pending")));
  Result<core::VisitResp> pending = visit(q);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().text(), refused);
  EXPECT_EQ(why(), "the home answered pending");
  EXPECT_TRUE(waits.empty());

  EXPECT_EQ(one_->control->Interrupt(), 0);
  testing::Visitor r;
  r.iss = idp.base();
  ASSERT_TRUE(home.Script(r.HomeRows(ParsedOrg(home.org))));
  Result<core::VisitResp> down = visit(r);
  one_->control = control::testing::ControlProcess::Start(
      one_->dir + "/control.json", one_->dir, {{control::testing::kDBEnv, one_->db->control_url}});
  ASSERT_TRUE(one_->control->WaitLine("korvel control ctl_test: device API on"))
      << one_->control->Err();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), refused);
  EXPECT_TRUE(why().starts_with("no answer from the home: " + core::kErrNoHomeAnswer.text()))
      << why();
  EXPECT_EQ(waits, (std::vector<int64_t>{2, 4}));
  // Neither refused visit made an account.
  EXPECT_EQ(visited.Value(fmt::format(
                "SELECT count(*) FROM users WHERE home_org = '{}' AND home_sub IN ('{}', '{}')",
                home.org, q.user, r.user)),
            "0");

  // The home's trust document moves to a new epoch (a rename its Owner
  // approved): the next answer is taken and the seen epoch rises with it.
  const std::string seen_epoch = fmt::format(
      "SELECT epoch FROM home_seen WHERE org_id = '{}' AND home_org = '{}'", visited.org, home.org);
  const int64_t before = std::stoll(visited.Value(seen_epoch));
  auto renamed =
      core::RenameOrg(*home.core, ctx, ParsedOrg(home.org), "Fed One Renamed", "user:usr_owner");
  ASSERT_TRUE(renamed) << renamed.error().text();
  const std::string& rp = home.signer->config.rp.id;
  ASSERT_TRUE(home.Sql(
      fmt::format("UPDATE approvals SET state = 'approved', decided_at = now(), decision = "
                  "convert_to($a${}$a$, 'UTF8') WHERE id = '{}'",
                  owner_.Assert(auth::ApprovalChallenge(renamed->approval),
                                {.origin = "https://" + rp}, {.rp_id = rp}),
                  renamed->approval_id)));
  auto epoch = core::FinishTrustDoc(*home.core, ctx, ParsedOrg(home.org), renamed->approval_id,
                                    "user:usr_owner");
  ASSERT_TRUE(epoch) << epoch.error().text();
  ASSERT_GT(*epoch, before);
  auto ask = p.Ask(ParsedOrg(home.org), visited.org, core::Clock(c), rp);
  ASSERT_TRUE(ask) << ask.error().text();
  auto answered = e.home().HomeVisit(ctx, *ask);
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->Status, HomeStatus::kApproved);
  EXPECT_EQ(answered->Epoch, *epoch);
  EXPECT_EQ(visited.Value(seen_epoch), std::to_string(*epoch));
}

// The peer process stopped: a revoke stands here as "pending"; once the
// peer serves again, Leave re-sends it and the peer's copy follows.
TEST_F(FedRoutes, RevokeToAStoppedPeerIsResentByLeave) {
  auto offer = testing::ActiveGrant(*one_, *two_);
  ASSERT_TRUE(offer) << offer.error().text();
  const std::string& id = offer->Doc.id;
  EXPECT_EQ(two_->control->Interrupt(), 0);
  RevokeAnswer r = one_->engine->docs().revoke(ctx, ParsedOrg(one_->org), id, "user:usr_owner");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.delivery, "pending");
  EXPECT_EQ(one_->Value("SELECT state FROM grants WHERE id = '" + id + "'"), "revoked");
  EXPECT_EQ(two_->Value("SELECT state FROM grants WHERE id = '" + id + "'"), "active");

  two_->control = control::testing::ControlProcess::Start(
      two_->dir + "/control.json", two_->dir, {{control::testing::kDBEnv, two_->db->control_url}});
  ASSERT_TRUE(two_->control->WaitLine("korvel control ctl_test: device API on"))
      << two_->control->Err();
  auto left = one_->engine->Leave(ctx, ParsedOrg(one_->org));
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(left->unacked, 0);
  EXPECT_EQ(one_->Value("SELECT delivery FROM grants WHERE id = '" + id + "'"), "delivered");
  EXPECT_EQ(two_->Value("SELECT state FROM grants WHERE id = '" + id + "'"), "revoked");
}

}  // namespace fed_route_test
}  // namespace korvel::grants
