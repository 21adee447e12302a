/*
 * Checks how a home statement carried on the request's context answers questions about a device's
 * standing. The fixture sets the source to "carried" and replaces the home's check with a hook
 * that counts its calls. The tests ask through carriedStatus and then read the outcome, policy and
 * refusal back from the same context, so the question must come before those reads.
 */
#include "core/home/carried.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/home/test_home_fixture.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/service/errors.h"

namespace korvel::core {
namespace carried_test {

using namespace std::chrono_literals;

class CarriedTest : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    // A skipped or failed base SetUp returns here too, so the lines below need this check of their
    // own.
    if (IsSkipped() || HasFatalFailure()) return;
    Source("carried");
    core::ports::testing::FakeHome(core).HomeCarried =
        [this](const Context&, const HomeAsk& a, std::span<const uint8_t> s,
               std::span<const uint8_t> t) -> Result<CarriedAnswer> {
      // Counted before the refusal, so a failed check counts as a call as well.
      ++calls;
      // The hook gets decoded bytes, not the base64url texts that Carrying() puts on the context.
      EXPECT_EQ(AsText(s), "statement");
      EXPECT_EQ(AsText(t), "trust");
      if (a.Kid == "refused") return Fail(Refusef("the home statement doesn't verify"));
      return CarriedAnswer{.Status = "approved",
                           .Until = now,
                           .Policy = protocol::HomeApprovalPolicy{.session_length = "8h"}};
    };
  }
  // Each call gives a new request context, so a test that looks at remembered answers must keep
  // one in a variable.
  Context Carrying() { return WithHomeStatement(ctx, "c3RhdGVtZW50", "dHJ1c3Q"); }
  int calls = 0;
};

// Unusable carried texts give "none" to every question and the refusal.
TEST_F(CarriedTest, UnusableTexts) {
  Outside o = SeedOutside();
  struct Case {
    // In order: the trust is missing, the trust has padding, the statement has a "+", which isn't
    // in the base64url alphabet.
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
  // These texts were turned down before the home's check was reached.
  EXPECT_EQ(calls, 0);
  // An empty statement carries nothing.
  EXPECT_FALSE(decidesByStatement(core, WithHomeStatement(ctx, "", "dHJ1c3Q"), o.org, o.home));
}

// All conditions must hold together: a statement on the context, the source "carried", and an
// acting org that is neither empty nor the home itself.
TEST_F(CarriedTest, DecidesOnlyUnderCarriedOutsideHome) {
  Outside o = SeedOutside();
  EXPECT_TRUE(decidesByStatement(core, Carrying(), o.org, o.home));
  EXPECT_FALSE(decidesByStatement(core, ctx, o.org, o.home));
  EXPECT_FALSE(decidesByStatement(core, Carrying(), o.home, o.home));
  EXPECT_FALSE(decidesByStatement(core, Carrying(), "", o.home));
  for (std::string s : {"db", "signed"}) {
    Source(s);
    EXPECT_FALSE(decidesByStatement(core, Carrying(), o.org, o.home)) << s;
  }
}

// One hook call per question and request (Fresh is another question); the
// policy is the passing statement's, for its home only; the clip is the
// acting org's, also when the check fails.
TEST_F(CarriedTest, MemoPolicyAndClip) {
  Outside o = SeedOutside();
  Setting(o.org, "home_approval_ttl", R"("2m")");
  Context rc = Carrying();
  EXPECT_EQ(carriedStatus(core, rc, AskOf(o)), "approved");
  EXPECT_EQ(carriedStatus(core, rc, AskOf(o)), "approved");
  EXPECT_EQ(calls, 1);
  HomeAsk fresh = AskOf(o);
  fresh.Fresh = true;
  (void)carriedStatus(core, rc, fresh);
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(carriedPolicy(rc, o.home));
  EXPECT_EQ(carriedPolicy(rc, o.home)->session_length, "8h");
  EXPECT_FALSE(carriedPolicy(rc, o.org));
  EXPECT_FALSE(CarriedVerdict(rc).Refusal);
  EXPECT_EQ(CarriedVerdict(rc).Clip, 2min);

  HomeAsk bad = AskOf(o);
  bad.Kid = "refused";
  Context rb = Carrying();
  EXPECT_EQ(carriedStatus(core, rb, bad), "none");
  EXPECT_EQ(carriedStatus(core, rb, bad), "none");
  // Two equal questions raised the count from 2 to 3, so a failed check is remembered like a
  // passing one.
  EXPECT_EQ(calls, 3);
  ASSERT_TRUE(CarriedVerdict(rb).Refusal);
  EXPECT_EQ(CarriedVerdict(rb).Clip, 2min);
  // A refused statement leaves no policy, even for the home it was asked about.
  EXPECT_FALSE(carriedPolicy(rb, o.home));
}

}  // namespace carried_test
}  // namespace korvel::core
