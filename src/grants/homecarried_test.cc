// The home's hourly budget of first-use notes: counted per (asking org,
// key) and per asking org in a sliding hour, refunds, and the sweep of
// lists that saw no note within the hour.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "grants/engine.h"

namespace korvel::grants {
namespace {

using namespace std::chrono_literals;

const Time t0 = FromUnixMilli(1'800'000'000'000);

TEST(FirstUseBudget, SlidingHourPerKeyAndPerOrg) {
  struct Case {
    const char* name;
    std::function<void(Engine::firstUseState&)> before;  // notes already counted
    std::string from, kid;
    Time at;
    bool allowed;
  };
  auto fill = [](std::string from, std::string kid, int n, Time at) {
    return [=](Engine::firstUseState& s) {
      for (int i = 0; i < n; ++i) ASSERT_TRUE(s.allow(from, kid, at)) << i;
    };
  };
  const std::vector<Case> cases = {
      {"first note", [](Engine::firstUseState&) {}, "org_a", "k1", t0, true},
      {"tenth note of a key", fill("org_a", "k1", 9, t0), "org_a", "k1", t0 + 1s, true},
      {"eleventh note of a key", fill("org_a", "k1", 10, t0), "org_a", "k1", t0 + 1s, false},
      {"another key of the org", fill("org_a", "k1", 10, t0), "org_a", "k2", t0 + 1s, true},
      {"the same key from another org", fill("org_a", "k1", 10, t0), "org_b", "k1", t0 + 1s, true},
      {"an hour after the oldest", fill("org_a", "k1", 10, t0), "org_a", "k1", t0 + 1h, true},
      {"just under the hour", fill("org_a", "k1", 10, t0), "org_a", "k1", t0 + 1h - 1ms, false},
      {"thousandth note of an org",
       [](Engine::firstUseState& s) {
         for (int i = 0; i < 999; ++i) ASSERT_TRUE(s.allow("org_a", "k" + std::to_string(i), t0));
       },
       "org_a", "new", t0 + 1s, true},
      {"thousand-and-first note of an org",
       [](Engine::firstUseState& s) {
         for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s.allow("org_a", "k" + std::to_string(i), t0));
       },
       "org_a", "new", t0 + 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine::firstUseState s;
    c.before(s);
    EXPECT_EQ(s.allow(c.from, c.kid, c.at), c.allowed);
  }
}

// A refund gives back the note counted at that time (for the key and the
// org), and a refused note leaves the lists as they were.
TEST(FirstUseBudget, RefundGivesBackTheNote) {
  Engine::firstUseState s;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.allow("org_a", "k1", t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(s.allow("org_a", "k1", t0 + 20s));
  s.refund("org_a", "k1", t0 + 9s);
  EXPECT_TRUE(s.allow("org_a", "k1", t0 + 21s));
  EXPECT_FALSE(s.allow("org_a", "k1", t0 + 22s));

  // A refund of the only note removes both lists.
  Engine::firstUseState one;
  ASSERT_TRUE(one.allow("org_b", "k", t0));
  EXPECT_EQ(one.keys(), 2u);
  one.refund("org_b", "k", t0);
  EXPECT_EQ(one.keys(), 0u);
  // A refund of a time never counted changes nothing.
  ASSERT_TRUE(one.allow("org_b", "k", t0));
  one.refund("org_b", "k", t0 + 1s);
  EXPECT_EQ(one.keys(), 2u);
}

// Keys that are never used again go when the next note is counted an hour
// later, so the budget doesn't keep every key the home ever saw.
TEST(FirstUseBudget, IdleKeysAreSwept) {
  Engine::firstUseState s;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(s.allow("org_" + std::to_string(i), "k", t0));
  EXPECT_EQ(s.keys(), 100u);
  ASSERT_TRUE(s.allow("org_new", "k", t0 + 30min));
  EXPECT_EQ(s.keys(), 102u);  // within the hour nothing goes
  ASSERT_TRUE(s.allow("org_new", "k", t0 + 1h));
  EXPECT_EQ(s.keys(), 2u);  // only the key counted within the hour is kept
}

}  // namespace
}  // namespace korvel::grants
