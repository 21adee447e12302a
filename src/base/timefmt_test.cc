/*
 * Pins the time conversions with tables of cases: text out, text in, the exact wording of parse
 * errors, and Unix counts. Most cases sit at or near one reference instant, so an expected value
 * reads as an offset from it. Times before 1970 and fractions with trailing zeros are covered
 * because rounding and trimming show there.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// In seconds; the tables scale it by 1000'000 to get microseconds.
constexpr int64_t kRef = 1136214245;  // 2006-01-02T15:04:05Z

// Each instant goes through both formatters, so the whole-second form is shown to drop the
// fraction that the other one keeps. The -1 case fails if the split rounds toward zero, and the
// last one lands on a leap day.
TEST(TimeTest, FormatRfc3339) {
  struct Case {
    int64_t us;
    std::string_view whole, nano;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {kRef * 1000'000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {kRef * 1000'000 + 123456, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123456Z"},
      {kRef * 1000'000 + 120000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.12Z"},
      {kRef * 1000'000 + 1, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000001Z"},
      {-1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999Z"},
      {951782400LL * 1000'000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(FromUnixMicro(c.us)), c.whole);
    EXPECT_EQ(FormatRFC3339Nano(FromUnixMicro(c.us)), c.nano);
  }
}

// Expected values undo the offset: +07:00 takes 7 * 3600 seconds off and -01:30 adds 5400. The
// +09:00 case is past midnight locally but still the day before in UTC. Year 1 fits in 64-bit
// microseconds, though the nanosecond parser refuses it.
TEST(TimeTest, ParseRfc3339AcceptsOffsetsAndFractions) {
  struct Case {
    std::string_view in;
    int64_t us;
  };
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", kRef * 1000'000},
      {"2006-01-02T15:04:05+07:00", (kRef - 7 * 3600) * 1000'000},
      {"2006-01-02T15:04:05-01:30", (kRef + 5400) * 1000'000},
      {"2006-01-02T15:04:05+00:00", kRef * 1000'000},
      {"2006-01-02T15:04:05.5Z", kRef * 1000'000 + 500000},
      {"2006-01-02T15:04:05.123456789Z", kRef * 1000'000 + 123456},  // below µs dropped
      {"2006-01-02T15:04:05.1234567891234Z", kRef * 1000'000 + 123456},
      {"2006-01-03T00:04:05.000001+09:00", kRef * 1000'000 + 1},
      {"2024-02-29T23:59:59Z", 1709251199LL * 1000'000},
      {"0001-01-01T00:00:00Z", -62135596800LL * 1000'000},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    // Stops the test before the dereference below. The streamed error text is evaluated only when
    // the check fails, so error() isn't called on a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(UnixMicro(*got), c.us) << c.in;
  }
  // Round trip through the formatter.
  Time t = FromUnixMicro(kRef * 1000'000 + 42);
  // 42 µs prints as ".000042", so the leading zeros must survive both ways.
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t)).value(), t);
}

// Nanoseconds kept: parsed in and written out with up to nine digits,
// trailing zeros dropped; the microsecond parse of the same text truncates.
TEST(TimeTest, NanosecondsBothWays) {
  struct Case {
    std::string_view in, out;
    // Signed: the 04.999999999 case is one nanosecond before the reference and expects -1.
    int64_t ns;  // since kRef
  };
  const Case cases[] = {
      {"2006-01-02T15:04:05.123456789Z", "2006-01-02T15:04:05.123456789Z", 123456789},
      {"2006-01-02T15:04:05.000000001Z", "2006-01-02T15:04:05.000000001Z", 1},
      {"2006-01-02T15:04:05.1234567891234Z", "2006-01-02T15:04:05.123456789Z", 123456789},
      {"2006-01-02T15:04:05.120000000Z", "2006-01-02T15:04:05.12Z", 120000000},
      {"2006-01-02T16:04:05.5+01:00", "2006-01-02T15:04:05.5Z", 500000000},
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", 0},
      {"2006-01-02T15:04:04.999999999Z", "2006-01-02T15:04:04.999999999Z", -1},
  };
  // Subtracting this from a parsed time leaves a small nanosecond count that can be compared with
  // the table directly.
  const NanoTime ref{std::chrono::seconds(kRef)};
  for (const Case& c : cases) {
    Result<NanoTime> got = ParseRFC3339Nano(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ((*got - ref).count(), c.ns) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*got), c.out) << c.in;
  }
  // The whole second is -1 and the remainder 999999999, so all nine digits show.
  EXPECT_EQ(FormatRFC3339Nano(NanoTime(std::chrono::nanoseconds(-1))),
            "1969-12-31T23:59:59.999999999Z");
  // The explicit conversion picks the nine-digit overload; its 000042000 loses the last three
  // zeros and reads the same as the microsecond form.
  EXPECT_EQ(FormatRFC3339Nano(NanoTime(FromUnixMicro(kRef * 1000'000 + 42))),
            "2006-01-02T15:04:05.000042Z");
  // Past what 64-bit nanoseconds hold: an error, not a wrapped time.
  EXPECT_FALSE(ParseRFC3339Nano("0001-01-01T00:00:00Z"));
  // The limit of 9223372035 seconds falls within 2262, so the first day of that year passes and
  // the first day of the next fails.
  EXPECT_FALSE(ParseRFC3339Nano("2263-01-01T00:00:00Z"));
  EXPECT_TRUE(ParseRFC3339Nano("2262-01-01T00:00:00Z"));
  // Syntax errors come from the shared parser, so this function's messages open the same way as
  // ParseRFC3339's.
  EXPECT_TRUE(ParseRFC3339Nano("x").error().text().starts_with("parsing time \"x\""));
}

// Compares whole messages, so any change to the wording or to the order of the parser's checks
// shows up here.
TEST(TimeTest, ParseRfc3339Errors) {
  // The middle part common to "cannot parse" errors; the range and extra-text errors don't have
  // it.
  const std::string_view layout = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    std::string_view in;
    // Owns its text, because many entries are joined from temporaries that a view would outlive.
    std::string want;
  };
  // The quoted remainder shows where parsing stopped: a date alone fails with "" at "T", and a
  // one-digit month quotes the text from that digit on. With lowercase "t" and "z" the error names
  // the "t", since the zone is never reached.
  const Case cases[] = {
      {"hello",
       std::string(R"(parsing time "hello")") + std::string(layout) + R"("hello" as "2006")"},
      {"", std::string(R"(parsing time "")") + std::string(layout) + R"("" as "2006")"},
      {"2006-01-02",
       std::string(R"(parsing time "2006-01-02")") + std::string(layout) + R"("" as "T")"},
      {"2006-01-02 15:04:05Z", std::string(R"(parsing time "2006-01-02 15:04:05Z")") +
                                   std::string(layout) + R"(" 15:04:05Z" as "T")"},
      {"2006-1-02T15:04:05Z", std::string(R"(parsing time "2006-1-02T15:04:05Z")") +
                                  std::string(layout) + R"("1-02T15:04:05Z" as "01")"},
      {"2006-01-02T15:04:05", std::string(R"(parsing time "2006-01-02T15:04:05")") +
                                  std::string(layout) + R"("" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700", std::string(R"(parsing time "2006-01-02T15:04:05+0700")") +
                                       std::string(layout) + R"("+0700" as "Z07:00")"},
      {"2000-01-01T1:12:34Z", std::string(R"(parsing time "2000-01-01T1:12:34Z")") +
                                  std::string(layout) + R"("1" as "15")"},
      {"2000-01-01T00:00:00,000Z", std::string(R"(parsing time "2000-01-01T00:00:00,000Z")") +
                                       std::string(layout) + R"("," as ".")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2023-02-00T00:00:00Z", R"(parsing time "2023-02-00T00:00:00Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:00Z", R"(parsing time "2006-01-02T15:60:00Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2000-01-01T00:00:00+24:00",
       R"(parsing time "2000-01-01T00:00:00+24:00": timezone hour out of range)"},
      {"2000-01-01T00:00:00+00:60",
       R"(parsing time "2000-01-01T00:00:00+00:60": timezone minute out of range)"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02t15:04:05z", std::string(R"(parsing time "2006-01-02t15:04:05z")") +
                                   std::string(layout) + R"("t15:04:05z" as "T")"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(TimeTest, UnixConversions) {
  // The last three digits, 456, are the microseconds that UnixMilli has to drop.
  Time t = FromUnixMicro(1700000000123456);
  EXPECT_EQ(UnixMilli(t), 1700000000123);
  EXPECT_EQ(UnixSeconds(t), 1700000000);
  EXPECT_EQ(UnixMicro(FromUnixMilli(1700000000123)), 1700000000123000);
  EXPECT_EQ(UnixMicro(FromUnixSeconds(-5)), -5000000);
  EXPECT_EQ(UnixMilli(FromUnixMicro(-1)), -1);  // floor, like the wall clock reads
  Time now = Now();
  // A lower bound only, which catches a wrong unit or epoch but relies on the host's clock being
  // roughly right.
  EXPECT_GT(UnixSeconds(now), 1700000000);
}

}  // namespace
}  // namespace korvel
