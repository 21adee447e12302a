/*
 * Pins down the reserved prefix, the order and uniqueness of a normalised list, and the difference
 * between a missing list and an empty one.
 */
#include "core/netpolicy/names.h"

#include <gtest/gtest.h>

namespace korvel::core {
namespace names_test {

TEST(SystemName, OnlyTheSystemPrefix) {
  EXPECT_TRUE(SystemName("korvel:partner-picks"));
  EXPECT_TRUE(SystemName("korvel:share:grt_1"));
  EXPECT_TRUE(SystemName("korvel:"));
  for (std::string_view tag : {"korvel", "korvel-probe", "Korvel:x", "web", ""})
    EXPECT_FALSE(SystemName(tag)) << tag;
}

TEST(Dedupe, SortsInByteOrderWithoutRepeatsAndLeavesTheInput) {
  // "D" (0x44) sorts before "d" (0x64), and the byte 0xC3 after every ASCII letter, because
  // std::string compares its bytes as unsigned values.
  const std::vector<std::string> in{"web", "Db", "web", "\xc3\xa9t\xc3\xa9", "db", "Db"};
  const std::vector<std::string> copy = in;
  EXPECT_EQ(dedupe(in), (std::vector<std::string>{"Db", "db", "web", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(in, copy);
  EXPECT_TRUE(dedupe(std::vector<std::string>{}).empty());

  // A missing list stays missing, an empty one empty.
  EXPECT_EQ(dedupe(std::optional<std::vector<std::string>>{}), std::nullopt);
  auto empty = dedupe(std::optional<std::vector<std::string>>{std::vector<std::string>{}});
  // ASSERT rather than EXPECT: the next check dereferences the optional, so the test has to stop
  // if it is empty.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace names_test
}  // namespace korvel::core
