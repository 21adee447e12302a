// Two real `korvel control` processes, each with its own database and its
// own `korvel signer`, and one loopback registry naming an org of each. The
// test process writes documents as either org over that side's store and
// signer; every delivery lands on the other process's /v1/fed/ routes.
#include <gtest/gtest.h>

#include "grants/test_fed_sides.h"
#include "net/client.h"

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
    auto t = signer::testing::SwTPM::Start();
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

  const Context ctx = Context::Background();
  static inline std::unique_ptr<signer::testing::SwTPM> tpm_;
  static inline std::unique_ptr<core::testing::FakeRegistry> reg_;
  static inline auth::testing::SoftAuthenticator owner_;
  static inline std::unique_ptr<Side> one_, two_;
};

// Offer, accept and activation across the two processes: each copy ends
// "active" at seq 3, the grantee's through the refresh carried back.
TEST_F(FedRoutes, OfferAcceptActivateBetweenProcesses) {
  auto offer = testing::SignedOffer(*one_, two_->org);
  ASSERT_TRUE(offer) << offer.error().text();
  ASSERT_TRUE(one_->engine->recordThen(ctx, one_->org, *offer, "user:usr_owner"));
  Sent s = one_->engine->deliver(ctx, one_->org, two_->org, *offer);
  ASSERT_TRUE(s.err) << s.err.error().text();
  EXPECT_EQ(s.answer->state, "offered");
  const std::string& id = offer->Doc.id;
  EXPECT_EQ(two_->Value("SELECT my_role || ' ' || state FROM grants WHERE id = '" + id + "'"),
            "grantee offered");

  auto accept = testing::SignedNext(*two_, id, "accept");
  ASSERT_TRUE(accept) << accept.error().text();
  ASSERT_TRUE(two_->engine->recordThen(ctx, two_->org, *accept, "user:usr_owner"));
  Sent back = two_->engine->deliverDoc(ctx, two_->org, one_->org, *accept);
  ASSERT_TRUE(back.err) << back.err.error().text();
  ASSERT_EQ(back.answer->state, "active");
  auto refresh = Parse(back.answer->doc);
  ASSERT_TRUE(refresh) << refresh.error().text();
  auto in = two_->engine->receive(ctx, two_->org, one_->org, *refresh, back.answer->trust);
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(one_->Value("SELECT state || ' ' || seq FROM grants WHERE id = '" + id + "'"),
            "active 3");
  EXPECT_EQ(two_->Value("SELECT state || ' ' || seq FROM grants WHERE id = '" + id + "'"),
            "active 3");
  EXPECT_EQ(one_->Value("SELECT count(*) FROM fed_peers WHERE foreign_org = '" + two_->org + "'"),
            "1");

  // "list" answers the documents shared with the asker.
  auto env = one_->engine->fedEnvelope(ctx, one_->org, two_->org, "list", {});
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

  auto env = one_->engine->fedEnvelope(ctx, one_->org, two_->org, "nothing", {});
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
  net::Response unknown = Call(*two_, "/v1/fed/org_unknown/bundle", "", "GET");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"state\":\"\",\"error\":\"unknown org\"}\n");
}

// The peer process stopped: a revoke stands here as "pending"; once the
// peer serves again, Leave re-sends it and the peer's copy follows.
TEST_F(FedRoutes, RevokeToAStoppedPeerIsResentByLeave) {
  auto offer = testing::ActiveGrant(*one_, *two_);
  ASSERT_TRUE(offer) << offer.error().text();
  const std::string& id = offer->Doc.id;
  EXPECT_EQ(two_->control->Interrupt(), 0);
  RevokeAnswer r = one_->engine->revoke(ctx, one_->org, id, "user:usr_owner");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.delivery, "pending");
  EXPECT_EQ(one_->Value("SELECT state FROM grants WHERE id = '" + id + "'"), "revoked");
  EXPECT_EQ(two_->Value("SELECT state FROM grants WHERE id = '" + id + "'"), "active");

  two_->control = control::testing::ControlProcess::Start(
      two_->dir + "/control.json", two_->dir, {{control::testing::kDBEnv, two_->db->control_url}});
  ASSERT_TRUE(two_->control->WaitLine("korvel control ctl_test: device API on"))
      << two_->control->Err();
  auto left = one_->engine->Leave(ctx, one_->org);
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(left->unacked, 0);
  EXPECT_EQ(one_->Value("SELECT delivery FROM grants WHERE id = '" + id + "'"), "delivered");
  EXPECT_EQ(two_->Value("SELECT state FROM grants WHERE id = '" + id + "'"), "revoked");
}

}  // namespace fed_route_test
}  // namespace korvel::grants
