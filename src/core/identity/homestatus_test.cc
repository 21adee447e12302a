#include "core/identity/homestatus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/mutex.h"
#include "base/test_ids.h"
#include "core/identity/carried.h"
#include "core/identity/homeask.h"
#include "core/identity/test_home_fixture.h"
#include "core/ports/home_federation.h"
#include "core/ports/testing/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"

namespace korvel::core {
namespace homestatus_test {

using namespace std::chrono_literals;

class HomeStatusTest : public testing::HomeFixture {
 protected:
  // The verdict with a local reader that counts its reads.
  std::string Verdict(const Context& c, const HomeAsk& ask, std::string local_word) {
    return homeStatus(
        core, c,
        [this, local_word] {
          ++local_reads;
          return local_word;
        },
        ask);
  }
  int local_reads = 0;
};

// Which evidence decides, by source and hook; a missing or failed answer is
// never an approval.
TEST_F(HomeStatusTest, SourceAndHookDecide) {
  struct Case {
    std::string name, source;
    std::string signed_word;  // the HomeApproval hook's word; empty: no hook
    bool hook_fails = false;
    bool carries = false;      // the request carries a statement
    std::string carried_word;  // the HomeCarried hook's word; empty: no hook
    std::string local, want;
    bool reads_local;
  } cases[] = {
      {"db: the home's rows", "db", "", false, false, "", "approved", "approved", true},
      {"db: pending rows", "db", "", false, false, "", "pending", "pending", true},
      {"signed, no hook", "signed", "", false, false, "", "approved", "none", true},
      {"signed approves", "signed", "approved", false, false, "", "none", "approved", true},
      {"signed blocked", "signed", "blocked", false, false, "", "approved", "revoked", true},
      {"signed retired", "signed", "retired", false, false, "", "approved", "revoked", true},
      {"signed pending", "signed", "pending", false, false, "", "approved", "pending", true},
      {"signed fails", "signed", "approved", true, false, "", "approved", "none", true},
      {"carried, nothing carried", "carried", "", false, false, "", "approved", "approved", true},
      {"carried, no verifier", "carried", "", false, true, "", "approved", "none", true},
      {"carried approves", "carried", "", false, true, "approved", "none", "approved", true},
      {"carried under db is ignored", "db", "", false, true, "revoked", "approved", "approved",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outside o = SeedOutside();
    Source(c.source);
    core::ports::testing::FakeHome(core).HomeApproval = nullptr;
    core::ports::testing::FakeHome(core).HomeCarried = nullptr;
    if (!c.signed_word.empty())
      core::ports::testing::FakeHome(core).HomeApproval =
          [&c](const Context&, const HomeAsk&) -> Result<HomeAnswer> {
        if (c.hook_fails) return Fail("home: unreachable");
        return HomeAnswer{.Status = ParseEnum<HomeStatus>(c.signed_word).value()};
      };
    if (!c.carried_word.empty())
      core::ports::testing::FakeHome(core).HomeCarried =
          [&c](const Context&, const HomeAsk&, std::span<const uint8_t>,
               std::span<const uint8_t>) -> Result<CarriedAnswer> {
        return CarriedAnswer{.Status = ParseEnum<HomeStatus>(c.carried_word).value()};
      };
    Context rc = c.carries ? WithHomeStatement(ctx, "c3RhdGVtZW50", "dHJ1c3Q") : ctx;
    local_reads = 0;
    EXPECT_EQ(Verdict(rc, AskOf(o), c.local), c.want);
    EXPECT_EQ(local_reads > 0, c.reads_local);
  }
}

// A visiting account is asked about with its subject at home; its home's
// rows are never read, and an ask naming another home is "none".
TEST_F(HomeStatusTest, VisitingAccount) {
  OrgID org = SeedOrg();
  std::string user = NewID("usr");
  Sql(fmt::format(
      "INSERT INTO users (id, display_name, home_org, home_sub, ident) VALUES ('{}', 'V', "
      "'org_far1', 'usr_athome', '{}@far.example')",
      user, user));
  std::vector<std::string> subs;
  core::ports::testing::FakeHome(core).HomeApproval = [&](const Context&,
                                                          const HomeAsk& a) -> Result<HomeAnswer> {
    subs.push_back(a.HomeSub);
    return HomeAnswer{.Status = HomeStatus::kApproved};
  };
  HomeAsk ask{.Org = org,
              .Home = ParsedOrg("org_far1"),
              .Kid = ParsedKey("kaaaaaaaaaaaaaaaaaaaaaaaaaa"),
              .UserID = ParsedPerson(user),
              .Kind = HomeAskKind::kAdmin};
  EXPECT_EQ(Verdict(ctx, ask, "revoked"), "approved");
  EXPECT_EQ(local_reads, 0);
  EXPECT_EQ(subs, std::vector<std::string>{"usr_athome"});

  ask.Home = ParsedOrg("org_far2");
  EXPECT_EQ(Verdict(ctx, ask, "approved"), "none");
  EXPECT_EQ(local_reads, 0);
  EXPECT_EQ(subs.size(), 1u);
}

// The signed answer travels with the device's proof only when the request
// addressed the acting org.
TEST_F(HomeStatusTest, SignedAnswerCarriesTheProofForThisOrg) {
  Outside o = SeedOutside();
  std::vector<size_t> proofs;
  core::ports::testing::FakeHome(core).HomeApproval = [&](const Context&,
                                                          const HomeAsk& a) -> Result<HomeAnswer> {
    proofs.push_back(a.Proof.size());
    return HomeAnswer{.Status = HomeStatus::kApproved, .Iat = now};
  };
  SignedHomeVerdict v = signedHomeAnswer(core, WithDeviceProof(ctx, ProofFor(o.org)), AskOf(o));
  EXPECT_EQ(v.Status, HomeStatus::kApproved);
  EXPECT_EQ(v.Iat, now);
  EXPECT_FALSE(v.Err);
  (void)signedHomeAnswer(core, WithDeviceProof(ctx, ProofFor(SeedOrg())), AskOf(o));
  ASSERT_EQ(proofs.size(), 2u);
  EXPECT_GT(proofs[0], 0u);
  EXPECT_EQ(proofs[1], 0u);

  core::ports::testing::FakeHome(core).HomeApproval = nullptr;
  v = signedHomeAnswer(core, ctx, AskOf(o));
  EXPECT_EQ(v.Status, HomeStatus::kNone);
  ASSERT_TRUE(v.Err);
  EXPECT_TRUE(Is(*v.Err, kErrSignedHomeUnavailable));
}

// Under source "db" the signed path is asked beside the rows (only with a
// proof); a difference raises one alarm an hour, and words that normalise
// alike raise none.
TEST_F(HomeStatusTest, ShadowComparison) {
  Outside o = SeedOutside();
  core.HomeShadowSync = true;
  std::string signed_word = "revoked";
  std::atomic<int> asks{0};
  core::ports::testing::FakeHome(core).HomeApproval = [&](const Context&,
                                                          const HomeAsk&) -> Result<HomeAnswer> {
    ++asks;
    return HomeAnswer{.Status = ParseEnum<HomeStatus>(signed_word).value()};
  };
  std::vector<std::string> alarms;
  ports::testing::FakeIntegrations(core).Alarm = [&](const Context&,
                                                     const std::optional<OrgID>& org,
                                                     std::string_view kind, std::string_view msg) {
    EXPECT_EQ(org, std::optional<OrgID>(ParsedOrg(o.org)));
    EXPECT_EQ(kind, "home-approval-compare");
    alarms.emplace_back(msg);
  };

  // Without a proof: no shadow ask.
  EXPECT_EQ(Verdict(ctx, AskOf(o), "approved"), "approved");
  EXPECT_EQ(asks.load(), 0);

  Context rc = WithDeviceProof(ctx, ProofFor(o.org));
  EXPECT_EQ(Verdict(rc, AskOf(o), "approved"), "approved");
  EXPECT_EQ(asks.load(), 1);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0],
            fmt::format("home approval sources differ for admin device {} of person {} (home org "
                        "{}) in this org: the home org's rows say approved, the signed path says "
                        "revoked (the home's signed answer is revoked); db decides",
                        o.kid, o.user, o.home));
  now += std::chrono::duration_cast<Time::duration>(59min);
  (void)Verdict(rc, AskOf(o), "approved");
  EXPECT_EQ(alarms.size(), 1u);
  now += std::chrono::duration_cast<Time::duration>(1min);
  (void)Verdict(rc, AskOf(o), "approved");
  EXPECT_EQ(alarms.size(), 2u);

  // A local "pending" against a signed "pending" (both "none"): no alarm; a
  // local "approved" against it names the word as it came.
  signed_word = "pending";
  (void)Verdict(rc, AskOf(o), "pending");
  EXPECT_EQ(alarms.size(), 2u);
  (void)Verdict(rc, AskOf(o), "approved");
  ASSERT_EQ(alarms.size(), 3u);
  EXPECT_NE(alarms[2].find("the signed path says none (the home's signed answer is pending)"),
            std::string::npos)
      << alarms[2];
}

// Reported differences are remembered for an hour only: the next one
// recorded after that drops the older ones, so distinct differences don't
// pile up for the life of the process.
TEST_F(HomeStatusTest, ComparisonsAreForgottenAfterAnHour) {
  core.HomeShadowSync = true;
  core::ports::testing::FakeHome(core).HomeApproval = [](const Context&,
                                                         const HomeAsk&) -> Result<HomeAnswer> {
    return HomeAnswer{.Status = HomeStatus::kRevoked};
  };
  int alarms = 0;
  core::ports::testing::FakeIntegrations(core).Alarm =
      [&](const Context&, const std::optional<OrgID>&, std::string_view, std::string_view) {
        ++alarms;
      };
  auto differ = [&](const Outside& o) {
    (void)Verdict(WithDeviceProof(ctx, ProofFor(o.org)), AskOf(o), "approved");
  };
  auto compared = [&] { return core.homeShadows().Reported(); };
  Outside a = SeedOutside(), b = SeedOutside(), d = SeedOutside();
  differ(a);
  now += std::chrono::duration_cast<Time::duration>(30min);
  differ(b);
  EXPECT_EQ(compared(), 2u);
  now += std::chrono::duration_cast<Time::duration>(30min);
  differ(d);  // a is an hour old now, b isn't
  EXPECT_EQ(compared(), 2u);
  differ(b);  // still within its hour: no second report
  EXPECT_EQ(alarms, 3);
  now += std::chrono::duration_cast<Time::duration>(60min);
  differ(a);
  EXPECT_EQ(compared(), 1u);
  EXPECT_EQ(alarms, 4);
}

// In the background, one shadow ask per device runs at a time, and the
// request never waits for it.
TEST_F(HomeStatusTest, OneBackgroundShadowPerDevice) {
  Outside o = SeedOutside();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> asks{0};
  core::ports::testing::FakeHome(core).HomeApproval = [&](const Context&,
                                                          const HomeAsk&) -> Result<HomeAnswer> {
    ++asks;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return HomeAnswer{.Status = HomeStatus::kApproved};
  };
  Context rc = WithDeviceProof(ctx, ProofFor(o.org));
  EXPECT_EQ(Verdict(rc, AskOf(o), "approved"), "approved");
  EXPECT_EQ(Verdict(rc, AskOf(o), "approved"), "approved");
  HomeAsk other = AskOf(o);
  other.Kid = ParsedKey(NewKey());
  EXPECT_EQ(Verdict(rc, other, "none"), "none");
  auto running = [&] { return core.homeShadows().Running(); };
  EXPECT_EQ(running(), 2u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 500 && running() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(running(), 0u);
  EXPECT_EQ(asks.load(), 2);
}

TEST_F(HomeStatusTest, HomeHeard) {
  Outside o = SeedOutside();
  Context carried = WithHomeStatement(ctx, "c3RhdGVtZW50", "dHJ1c3Q");
  struct Case {
    std::string source;
    bool carries;
    bool want;
  } cases[] = {{"db", false, false},
               {"db", true, false},
               {"signed", false, true},
               {"carried", false, false},
               {"carried", true, true}};
  for (const Case& c : cases) {
    Source(c.source);
    EXPECT_EQ(homeHeard(core, c.carries ? carried : ctx, NamedOrg(o.org), ParsedOrg(o.home)),
              c.want)
        << c.source << " " << c.carries;
  }
  Source("carried");
  EXPECT_FALSE(homeHeard(core, carried, NamedOrg(o.home), ParsedOrg(o.home)));  // at home
  EXPECT_FALSE(homeHeard(core, carried, NamedOrg(o.org), std::nullopt));        // no home
}

}  // namespace homestatus_test
}  // namespace korvel::core
