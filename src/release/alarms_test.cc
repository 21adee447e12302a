#include "release/alarms.h"

#include <gtest/gtest.h>

namespace korvel::release {
namespace {

TEST(AlarmMemoryTest, OnceAnHourAndBounded) {
  AlarmMemory m;
  Time t = FromUnixSeconds(1'800'000'000);
  EXPECT_TRUE(m.Take("a", t));
  EXPECT_FALSE(m.Take("a", t + std::chrono::minutes(59)));
  EXPECT_TRUE(m.Take("b", t + std::chrono::minutes(59)));  // another text at once
  EXPECT_TRUE(m.Take("a", t + std::chrono::minutes(60)));
  // Texts that change every pass (an error naming a time, say) don't pile
  // up: an entry an hour old goes when another is added.
  for (int i = 0; i < 100; ++i)
    EXPECT_TRUE(m.Take("t" + std::to_string(i), t + std::chrono::minutes(120 + 61 * i)));
  EXPECT_EQ(m.size(), 1u);
  m.Forget("t99");
  EXPECT_TRUE(m.Take("t99", t + std::chrono::minutes(120 + 61 * 99)));
}

}  // namespace
}  // namespace korvel::release
