#include "core/identity/carried.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/home_status.h"
#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/identity/test_home_fixture.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "protocol/trust.h"

namespace korvel::core {
namespace carried_test {

// The key the fake home refuses a statement for.
constexpr std::string_view kRefusedKid = "krefusedaaaaaaaaaaaaaaaaaaa";

using namespace std::chrono_literals;

class CarriedTest : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Source("carried");
    core::ports::testing::FakeHome(core).HomeCarried =
        [this](const Context&, const HomeAsk& a, std::span<const uint8_t> s,
               std::span<const uint8_t> t) -> Result<CarriedAnswer> {
      ++calls;
      EXPECT_EQ(AsText(s), "statement");
      EXPECT_EQ(AsText(t), "trust");
      if (a.Kid == ParsedKey(kRefusedKid))
        return Fail(Refusef("the home statement doesn't verify"));
      return CarriedAnswer{.Status = HomeStatus::kApproved,
                           .Until = now,
                           .Policy = protocol::HomeApprovalPolicy{.session_length = "8h"}};
    };
  }
  Context Carrying() { return WithHomeStatement(ctx, "c3RhdGVtZW50", "dHJ1c3Q"); }
  int calls = 0;
};

// Unusable carried texts give "none" to every question and the refusal.
TEST_F(CarriedTest, UnusableTexts) {
  Outside o = SeedOutside();
  struct Case {
    std::string statement, trust, want;
  } cases[] = {
      {"c3RhdGVtZW50", "", "a home statement comes with its home_trust"},
      {"c3RhdGVtZW50", "dHJ1c3Q=", "home_statement and home_trust are base64url"},
      {"c3Rh+GVtZW50", "dHJ1c3Q", "home_statement and home_trust are base64url"},
  };
  for (const Case& c : cases) {
    Context rc = WithHomeStatement(ctx, c.statement, c.trust);
    EXPECT_EQ(carriedStatus(core, rc, AskOf(o)), "none");
    CarriedOutcome v = CarriedVerdict(rc);
    ASSERT_TRUE(v.Refusal) << c.want;
    EXPECT_EQ(v.Refusal->text(), c.want);
    EXPECT_TRUE(Is(*v.Refusal, kErrRefused));
    EXPECT_TRUE(carriedRefusal(*v.Refusal));
    EXPECT_EQ(v.Clip, 10min);
  }
  EXPECT_EQ(calls, 0);
  // An empty statement carries nothing.
  EXPECT_FALSE(decidesByStatement(core, WithHomeStatement(ctx, "", "dHJ1c3Q"), NamedOrg(o.org),
                                  ParsedOrg(o.home)));
}

TEST_F(CarriedTest, DecidesOnlyUnderCarriedOutsideHome) {
  Outside o = SeedOutside();
  const OrgID home = ParsedOrg(o.home);
  EXPECT_TRUE(decidesByStatement(core, Carrying(), NamedOrg(o.org), home));
  EXPECT_FALSE(decidesByStatement(core, ctx, NamedOrg(o.org), home));
  EXPECT_FALSE(decidesByStatement(core, Carrying(), NamedOrg(o.home), home));
  EXPECT_FALSE(decidesByStatement(core, Carrying(), NamedOrg(), home));
  EXPECT_FALSE(decidesByStatement(core, Carrying(), NamedOrg(o.org), std::nullopt));
  // A named org's text not of the form is still another org than the home.
  EXPECT_TRUE(decidesByStatement(core, Carrying(), NamedOrg("org_not an id"), home));
  for (std::string s : {"db", "signed"}) {
    Source(s);
    EXPECT_FALSE(decidesByStatement(core, Carrying(), NamedOrg(o.org), home)) << s;
  }
}

// One hook call per question and request (Fresh is another question); the
// policy is the passing statement's, for its home only; the clip is the
// acting org's, also when the check fails.
TEST_F(CarriedTest, MemoPolicyAndClip) {
  Outside o = SeedOutside();
  Setting(ParsedOrg(o.org), "home_approval_ttl", R"("2m")");
  Context rc = Carrying();
  EXPECT_EQ(carriedStatus(core, rc, AskOf(o)), "approved");
  EXPECT_EQ(carriedStatus(core, rc, AskOf(o)), "approved");
  EXPECT_EQ(calls, 1);
  HomeAsk fresh = AskOf(o);
  fresh.Fresh = true;
  (void)carriedStatus(core, rc, fresh);
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(carriedPolicy(rc, ParsedOrg(o.home)));
  EXPECT_EQ(carriedPolicy(rc, ParsedOrg(o.home))->session_length, "8h");
  EXPECT_FALSE(carriedPolicy(rc, ParsedOrg(o.org)));
  EXPECT_FALSE(CarriedVerdict(rc).Refusal);
  EXPECT_EQ(CarriedVerdict(rc).Clip, 2min);

  HomeAsk bad = AskOf(o);
  bad.Kid = ParsedKey(kRefusedKid);
  Context rb = Carrying();
  EXPECT_EQ(carriedStatus(core, rb, bad), "none");
  EXPECT_EQ(carriedStatus(core, rb, bad), "none");
  EXPECT_EQ(calls, 3);
  ASSERT_TRUE(CarriedVerdict(rb).Refusal);
  EXPECT_EQ(CarriedVerdict(rb).Clip, 2min);
  EXPECT_FALSE(carriedPolicy(rb, ParsedOrg(o.home)));
}

// The tech mint's statement for the signer: a home held here is sent its
// own current trust document, never the carried copy (none when it can't be
// read); a home elsewhere, the copy as carried.
TEST_F(CarriedTest, TrustForTheSigner) {
  Outside o = SeedOutside();
  auto seed = RandomBytes(32);
  protocol::Ed25519Signer key(
      protocol::Ed25519KeyFromSeed(std::span<const uint8_t, 32>(seed.data(), 32)));
  Result<protocol::Envelope> env = protocol::Seal(
      key, "trust", json::Marshal(protocol::TrustDoc{.org = o.home, .epoch = 1}), false);
  ASSERT_TRUE(env) << env.error().text();
  std::string own = env->Marshal();
  Context rc = Carrying();
  auto sent = [&](std::string_view home, const Context& with) {
    CarriedForSigner s = carriedForSigner(core, with, ParsedOrg(home));
    EXPECT_EQ(AsText(s.statement), "statement");
    return std::string(AsText(s.trust));
  };
  EXPECT_EQ(sent(o.home, rc), "") << "no current document yet";
  Sql(fmt::format(
      "INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES ('{}', 1, "
      "'\\x{}', 'ctl_a', 'current')",
      o.home, HexEncode(ToBytes(own))));
  EXPECT_EQ(sent(o.home, rc), own);
  EXPECT_EQ(sent("org_elsewhere9", rc), "trust");
  auto [failing, cancel] = rc.WithCancel();
  cancel();
  EXPECT_EQ(sent(o.home, failing), "");
  // Without a carried statement: nothing.
  CarriedForSigner none = carriedForSigner(core, ctx, ParsedOrg(o.home));
  EXPECT_TRUE(none.statement.empty() && none.trust.empty());
}

}  // namespace carried_test
}  // namespace korvel::core
