#include "base/random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace korvel {
namespace {

TEST(RandomTest, RandomBytes) {
  EXPECT_TRUE(RandomBytes(0).empty());
  Bytes a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(RandomTest, NewIdShape) {
  const std::regex shape("^org_[0-9A-HJKMNP-TV-Z]{26}$");
  const std::string last_chars = "048CGMRW";  // 3 data bits then two zero bits
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewID("org");
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_NE(last_chars.find(id.back()), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomTest, NewIdCarriesTheMillisecondFirst) {
  const int64_t ms = 0x0123456789ab;
  std::string id = NewIDAt("usr", FromUnixMilli(ms));
  ASSERT_EQ(id.substr(0, 4), "usr_");
  std::optional<Bytes> raw = CrockfordDecode(id.substr(4));
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->size(), 16u);
  EXPECT_EQ(Bytes(raw->begin(), raw->begin() + 6), (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab}));
  EXPECT_EQ(NewIDAt("x", FromUnixMilli(0)).substr(2, 9), "000000000");

  // Ids of later milliseconds sort after earlier ones.
  std::string prev = NewIDAt("req", FromUnixMilli(1700000000000));
  for (int64_t step : {1, 2, 1000, 86400000}) {
    std::string next = NewIDAt("req", FromUnixMilli(1700000000000 + step));
    EXPECT_LT(prev, next);
    prev = next;
  }
}

}  // namespace
}  // namespace korvel
