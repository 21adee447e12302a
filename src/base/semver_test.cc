/*
 * Holds the parsers and the ordering to tables of example texts. The first test sends each text
 * through all three parsers and then reads the parts of one parsed version. The second compares
 * neighbours in ascending lists, in both directions, and ends with two spellings of one version.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

TEST(Version, Forms) {
  struct Case {
    std::string text;
    bool parses, release, ladder;
  } cases[] = {
      {"1.2.3", true, true, true},
      {"0.0.0", true, true, true},
      {"1.2.3-korvel.4", true, true, true},
      {"1.2.3-korvel.0", true, true, true},
      {"1.2.3-rc.1", true, true, false},
      {"1.2.3-RC1.x", true, true, false},
      {"01.2.3", true, true, false},  // a leading zero
      {"1.2.3-korvel.01", true, true, false},
      {"1000000000.0.0", true, true, false},  // ten digits
      {"999999999.0.0", true, true, true},
      {"1.2.3+build", true, false, false},
      {"1.2.3-a-b", true, false, false},  // "-" is no tag character of a release
      {"1.2.3-korvel.", true, true, false},
      {"1.2.3-", false, false, false},
      {"1.2", false, false, false},
      {"1.2.3.4", false, false, false},
      {"v1.2.3", false, false, false},
      {"1..3", false, false, false},
      {"", false, false, false},
      {"1.2.3 ", false, false, false},
  };
  // In the table a ladder form is also a release form, and a release form also parses, so each row
  // shows which narrowing refuses the text.
  for (const Case& c : cases) {
    EXPECT_EQ(Version::Parse(c.text).has_value(), c.parses) << c.text;
    EXPECT_EQ(Version::ParseRelease(c.text).has_value(), c.release) << c.text;
    EXPECT_EQ(Version::ParseLadder(c.text).has_value(), c.ladder) << c.text;
  }
  auto v = Version::Parse("10.20.30+x.y");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Number(0), "10");
  EXPECT_EQ(v->Number(1), "20");
  EXPECT_EQ(v->Number(2), "30");
  EXPECT_EQ(v->Separator(), '+');
  EXPECT_EQ(v->Tag(), "x.y");
  // The patch "30" has two digits: a limit of 2 takes it, a limit of 1 does not.
  EXPECT_TRUE(v->Canonical(2, 2));
  EXPECT_FALSE(v->Canonical(2, 1));
}

// Each list is in ascending order.
TEST(Version, Order) {
  // Comparing as text would fail here: "1.2.10" sorts before "1.2.3" by characters, and "1.2.3-10"
  // before "1.2.3-2".
  std::vector<std::vector<std::string>> lists = {
      {"1.2.3", "1.2.10", "1.10.0", "2.0.0", "10.0.0"},
      {"1.2.3", "1.2.3-korvel.0", "1.2.3-korvel.2", "1.2.3-korvel.10", "1.2.4"},
      {"1.2.3-1", "1.2.3-2", "1.2.3-10", "1.2.3-a", "1.2.3-a.1", "1.2.3-b"},
      {"99999999999999999999.0.0", "100000000000000000000.0.0"},  // past 64 bits
  };
  for (const auto& list : lists)
    for (size_t i = 0; i + 1 < list.size(); ++i) {
      auto a = Version::Parse(list[i]), b = Version::Parse(list[i + 1]);
      // Ends the test before an empty optional is dereferenced below.
      ASSERT_TRUE(a && b) << list[i] << " " << list[i + 1];
      EXPECT_LT(*a, *b) << list[i] << " < " << list[i + 1];
      EXPECT_GT(*b, *a) << list[i + 1] << " > " << list[i];
    }
  // The same number written twice is not the same version, but they sit together.
  auto a = Version::Parse("1.2.3"), b = Version::Parse("01.2.3"), c = Version::Parse("1.2.4");
  // Equality compares the texts, while order looks at the numbers first, so both spellings still
  // come before 1.2.4.
  EXPECT_NE(*a, *b);
  EXPECT_LT(*b, *c);
  EXPECT_LT(*a, *c);
}

}  // namespace
}  // namespace korvel
