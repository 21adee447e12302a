#include "base/gotext.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvel {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(QuoteTest, EscapesLikeGoQuote) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"\"Fran & Freddie's Diner\t\u263a\"", R"("\"Fran & Freddie's Diner\t☺\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\u0080", R"("\u0080")"},  // C1 control
      {"\u00a0", R"("\u00a0")"},  // no-break space is not printable
      {"\u00ad", R"("\u00ad")"},  // soft hyphen (format)
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"caf\u00e9 e\u0301 \u00bd", "\"caf\u00e9 e\u0301 \u00bd\""},  // letters, marks, numbers
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // a real U+FFFD is a symbol
      {"\U0001f600", "\"\U0001f600\""},
      {"\U000e0001", R"("\U000e0001")"},  // tag character (format)
      {"\U000f0000", R"("\U000f0000")"},  // private use
      {"\U0010ffff", R"("\U0010ffff")"},  // unassigned
      {"\xff", R"("\xff")"},
      {"a\xc0\x80z", R"("a\xc0\x80z")"},              // over-long form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut sequence
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(QuoteTest, QuoteNCutsToCharacters) {
  EXPECT_EQ(QuoteN("abcdef", 3), R"("abc")");
  EXPECT_EQ(QuoteN("ab", 20), R"("ab")");
  EXPECT_EQ(QuoteN("\u00e9\u00e9\u00e9", 2), "\"\u00e9\u00e9\"");
  EXPECT_EQ(QuoteN("\xff\xfe"
                   "ab",
                   3),
            R"("\xff\xfea")");  // an invalid byte counts as one
  EXPECT_EQ(QuoteN("\n\n\n", 2), R"("\n\n")");
  EXPECT_EQ(QuoteN("abc", 0), R"("")");
}

TEST(FormatTest, ListsAndMaps) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a", "b c"}), "[a b c]");
  EXPECT_EQ(FormatMap({}), "map[]");
  EXPECT_EQ(FormatMap({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
}

TEST(DurationTest, FormatLikeGo) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(1), "1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {minutes(15), "15m0s"},
      {hours(1), "1h0m0s"},
      {seconds(4000), "1h6m40s"},
      {hours(1) + minutes(2) + milliseconds(500), "1h2m0.5s"},
      {-seconds(90), "-1m30s"},
      {-nanoseconds(1), "-1ns"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(DurationTest, ParseLikeGo) {
  struct Case {
    std::string_view in;
    int64_t want;
  };
  constexpr int64_t kS = 1000'000'000;
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"5.6s", 5 * kS + 600'000'000},
      {"5.s", 5 * kS},
      {".5s", kS / 2},
      {"1.004s", kS + 4'000'000},
      {"100.00100s", 100 * kS + 1'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},  // micro sign
      {"12\u03bcs", 12'000},  // Greek mu
      {"13ms", 13'000'000},
      {"15m", 15 * 60 * kS},
      {"16h", 16 * 3600 * kS},
      {"3h30m", (3 * 3600 + 30 * 60) * kS},
      {"10.5s4m", 4 * 60 * kS + 10 * kS + kS / 2},
      {"-2m3.4s", -(2 * 60 * kS + 3 * kS + 400'000'000)},
      {"1h2m3s4ms5us6ns", 3723 * kS + 4'005'006},
      {"39h9m14.425s", (39 * 3600 + 9 * 60 + 14) * kS + 425'000'000},
      {"0.3333333333333333333h", 20 * 60 * kS},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
      {"0.830103483285477580700h", (49 * 60 + 48) * kS + 372'539'827},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want) << c.in;
  }
}

TEST(DurationTest, ParseErrorsReadLikeGo) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1\u00b5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"\ufffd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"\"1s", R"(time: invalid duration "\"1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(DurationTest, FormatThenParseRoundTrips) {
  for (Duration d : {Duration(0), Duration(nanoseconds(1100)), Duration(hours(27) + seconds(3)),
                     Duration(-milliseconds(1500))}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace korvel
