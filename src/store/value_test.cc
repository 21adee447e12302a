// Values through a real server: every codec sends a value and reads it back
// in binary form; the edge cases are the ones text forms get wrong.

#include <gtest/gtest.h>

#include "base/test_ids.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/record.h"
#include "store/testing/fixture.h"
#include "store/testing/mini_schema.h"

namespace korvel::store {
namespace {

// The two helpers each run a one-row query over the fixture's admin connection. RoundTrip proves
// that a value survives being encoded and decoded; ScanError hands back the text of a failed scan
// so that a test can compare the whole message.
class ValueTest : public testing::MiniStoreTest {
 protected:
  // The cast gives the parameter its type, so v is encoded as `type` and the column that comes
  // back has that type too. `type` is pasted into the SQL, so it must be a type name. T needs a
  // default constructor and ==.
  template <class T>
  void RoundTrip(const T& v, const std::string& type) {
    T out{};
    Status st = admin->QueryRow(ctx, "SELECT $1::" + type, Args(v)).Scan(&out);
    // ASSERT returns from this helper alone and the calling test goes on with its next value, so
    // the message has to name the type.
    ASSERT_TRUE(st) << type << ": " << st.error().text();
    EXPECT_TRUE(out == v) << type;
  }

  // T can't be deduced and is given at the call. A scan that succeeds yields "no error", which
  // then fails the caller's comparison in readable form.
  template <class T>
  std::string ScanError(const std::string& sql) {
    T out{};
    Status st = admin->QueryRow(ctx, sql).Scan(&out);
    return st ? "no error" : st.error().text();
  }
};

// The parse result is dereferenced unchecked, here and in Prefix, so s must be well formed.
IPAddr Addr(std::string_view s) { return *IPAddr::Parse(s); }
IPPrefix Prefix(std::string_view s) { return *IPPrefix::Parse(s); }

TEST_F(ValueTest, EveryTypeRoundTrips) {
  RoundTrip(std::string("h\xc3\xa9 \"quoted\" \\ back\nline"), "text");
  // An empty string must stay a value: were it sent as NULL, the scan into a plain std::string
  // would fail.
  RoundTrip(std::string(), "text");
  // Zero bytes and 0xff aren't valid text, and a backslash followed by x is how the hex text form
  // of bytea begins.
  RoundTrip(Bytes{0, 1, 0xff, 0, '\\', 'x'}, "bytea");
  RoundTrip(Bytes{}, "bytea");
  RoundTrip(true, "boolean");
  RoundTrip(false, "boolean");
  // The lowest 32-bit value, reached by subtraction because 2147483648 doesn't fit a 32-bit int.
  RoundTrip(int32_t{-2147483647 - 1}, "integer");
  // This is 2^62 - 1, which a double can't hold exactly, so a detour through floating point would
  // show.
  RoundTrip(int64_t{4611686018427387903}, "bigint");
  RoundTrip(int16_t{-7}, "smallint");
  RoundTrip(1.5, "float8");
  // The last six digits, 123456, are a fraction of a second down to the microsecond, the finest
  // step timestamptz keeps.
  RoundTrip(Time(std::chrono::microseconds(1702610208123456)), "timestamptz");
  RoundTrip(Time(std::chrono::microseconds(-1)), "timestamptz");  // before 1970
  RoundTrip(Date::Of(2024, 2, 29), "date");
  // PostgreSQL counts binary dates from 2000-01-01, so this day travels as -1.
  RoundTrip(Date::Of(1999, 12, 31), "date");
  // The type is json, not jsonb: json keeps the text as sent, while jsonb would rewrite it and the
  // comparison would fail.
  RoundTrip(json::RawJson{R"({"a": [1, 2], "b": "\u00e9"})"}, "json");
  RoundTrip(Addr("10.1.2.3"), "inet");
  RoundTrip(Addr("fd00::1"), "inet");
  // cidr refuses an address with bits set beyond its prefix length, so the prefixes sent as cidr
  // have none.
  RoundTrip(Prefix("10.0.0.0/8"), "cidr");
  RoundTrip(Prefix("10.0.0.1/24"), "inet");  // inet keeps the host bits
  RoundTrip(Prefix("fd00:a::/48"), "cidr");
  // In an array's text form each of these would need quotes or escapes, and an unquoted NULL would
  // be a null element.
  RoundTrip(std::vector<std::string>{"a,b", "{x}", "q\"uote", "back\\slash", "", "NULL", " sp "},
            "text[]");
  RoundTrip(std::vector<std::string>{}, "text[]");
  RoundTrip(std::vector<IPPrefix>{Prefix("10.0.0.0/8"), Prefix("fd00::/8")}, "cidr[]");
  RoundTrip(std::vector<int64_t>{1, -2, 3}, "bigint[]");
  RoundTrip(std::optional<std::string>(), "text");
  RoundTrip(std::optional<std::string>("x"), "text");
  RoundTrip(std::optional<IPAddr>(), "inet");
  RoundTrip(Date{}, "date");  // not Valid is NULL both ways
  // Months, days and microseconds travel as separate fields and aren't folded together: 14 months
  // stay 14, and the negative microseconds don't borrow from the days.
  RoundTrip(Interval{.microseconds = -1, .days = 3, .months = 14}, "interval");
  // Ninety days held as 7776000000000 microseconds must not come back as days. Starting from
  // int64_t keeps the product from overflowing an int.
  RoundTrip(Interval{.microseconds = int64_t{90} * 86400 * 1000000}, "interval");
  RoundTrip(std::optional<Interval>(), "interval");
  // Ids go as their text; a named one comes back with the stored text, and
  // its id only where the text is of the id's form.
  RoundTrip(ParsedOrg("org_a1"), "text");
  RoundTrip(EmptyIfNone<OrgID>(ParsedOrg("org_b")), "text");
  RoundTrip(NamedOrg("org_a1"), "text");
  RoundTrip(NamedOrg("korvel"), "text");
  RoundTrip(NamedOrg(""), "text");
}

// Decoding writes over what the destination already holds: a longer
// string, a longer list or a held optional must come out as exactly the
// new value.
TEST_F(ValueTest, ScansReplaceHeldValues) {
  std::string s = "a previous value longer than the new one";
  std::vector<std::string> list{"x", "y", "z", "w"};
  // This list has to grow from one element to three, while the one above shrinks from four to two.
  std::vector<std::string> grown{"only"};
  std::optional<std::string> opt = "held";
  std::optional<std::string> gone = "held";
  Bytes b{1, 2, 3, 4, 5};
  json::RawJson j{R"({"long": "previous document"})"};
  std::vector<int64_t> ints{9, 9, 9};
  // One row fills all eight destinations, so the columns must stay in the order of Scan's
  // arguments. The bytea literal reaches the server as \x09, a single byte of value 9.
  ASSERT_TRUE(admin
                  ->QueryRow(ctx,
                             "SELECT 'new'::text, ARRAY['p', 'q'], ARRAY['1', '2', '3'], "
                             "'o'::text, NULL::text, '\\x09'::bytea, '[]'::jsonb, "
                             "ARRAY[]::bigint[]")
                  .Scan(&s, &list, &grown, &opt, &gone, &b, &j, &ints));
  EXPECT_EQ(s, "new");
  EXPECT_EQ(list, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(grown, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(opt, "o");
  EXPECT_EQ(gone, std::nullopt);
  EXPECT_EQ(b, (Bytes{9}));
  EXPECT_EQ(j.text, "[]");
  EXPECT_TRUE(ints.empty());
}

// These values are made by the server, and std::string takes each in its usual text form, though
// the types differ.
TEST_F(ValueTest, ServerFormsReadBack) {
  struct Case {
    std::string sql;
    std::string want;
  };
  // Binary numerics hold base-10000 digit groups without zero groups at either end, so the decoder
  // has to put those back: 10000 is the group 1 one place up, 0.00001 is the group 1000 two places
  // down, and 0 has no group. The scale is sent apart, which keeps the last zero of -1.50. jsonb
  // sorts the keys and evens out the blanks.
  const Case cases[] = {
      {"SELECT '{\"b\":1,  \"a\":2}'::jsonb", R"({"a": 2, "b": 1})"},
      {"SELECT 12345678901234567890.0012::numeric", "12345678901234567890.0012"},
      {"SELECT 0.00001::numeric", "0.00001"},
      {"SELECT (-1.50)::numeric", "-1.50"},
      {"SELECT 0::numeric", "0"},
      {"SELECT 10000::numeric", "10000"},
      {"SELECT 'NaN'::numeric", "NaN"},
      {"SELECT '6ba7b810-9dad-11d1-80b4-00c04fd430c8'::uuid",
       "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"SELECT 'abc'::varchar", "abc"},
      {"SELECT 'x'::name", "x"},
  };
  for (const Case& c : cases) {
    std::string out;
    Status st = admin->QueryRow(ctx, c.sql).Scan(&out);
    ASSERT_TRUE(st) << c.sql << ": " << st.error().text();
    EXPECT_EQ(out, c.want) << c.sql;
  }
  // sum over bigint yields numeric, so this reads a whole numeric into an int64: 2^62 - 1 plus 1
  // is 2^62.
  int64_t sum = 0;
  ASSERT_TRUE(
      admin->QueryRow(ctx, "SELECT sum(x) FROM (VALUES (4611686018427387903::bigint), (1)) v(x)")
          .Scan(&sum));
  EXPECT_EQ(sum, 4611686018427387904);
  // convert_to returns bytea, which RawJson takes byte for byte, with no blank added after the
  // colon.
  json::RawJson fromBytea;
  ASSERT_TRUE(admin->QueryRow(ctx, "SELECT convert_to('{\"k\":true}', 'UTF8')").Scan(&fromBytea));
  EXPECT_EQ(fromBytea.text, R"({"k":true})");
  // A NULL array empties the list instead of failing, unlike a NULL string or a NULL element.
  std::vector<std::string> nullArray{"stale"};
  ASSERT_TRUE(admin->QueryRow(ctx, "SELECT NULL::text[]").Scan(&nullArray));
  EXPECT_TRUE(nullArray.empty());
}

// Messages are compared whole. Each query names its column v because the text quotes the column's
// name beside the destination's index.
TEST_F(ValueTest, MismatchesAreScanErrors) {
  EXPECT_EQ(ScanError<std::string>("SELECT NULL::text AS v"),
            "can't scan into dest[0] (col: v): cannot scan NULL into string");
  EXPECT_EQ(ScanError<int32_t>("SELECT 5000000000::bigint AS v"),
            "can't scan into dest[0] (col: v): cannot scan 5000000000: out of range for the "
            "integer type");
  EXPECT_EQ(ScanError<IPAddr>("SELECT '10.0.0.1/24'::inet AS v"),
            "can't scan into dest[0] (col: v): cannot scan 10.0.0.1/24 into an IP address: it has "
            "a prefix length");
  EXPECT_EQ(ScanError<bool>("SELECT 1 AS v"),
            "can't scan into dest[0] (col: v): cannot scan int4 into bool");
  EXPECT_EQ(ScanError<Time>("SELECT 'infinity'::timestamptz AS v"),
            "can't scan into dest[0] (col: v): cannot scan an infinite timestamp into time");
  // The fraction is what is refused: a whole numeric does scan into int64, as the sum in
  // ServerFormsReadBack shows.
  EXPECT_EQ(ScanError<int64_t>("SELECT 1.5::numeric AS v"),
            "can't scan into dest[0] (col: v): cannot scan numeric 1.5 into int64");
  EXPECT_EQ(ScanError<std::vector<std::string>>("SELECT ARRAY['a', NULL] AS v"),
            "can't scan into dest[0] (col: v): cannot scan NULL into []string element");
  EXPECT_EQ(ScanError<std::vector<std::string>>("SELECT ARRAY[ARRAY['a']] AS v"),
            "can't scan into dest[0] (col: v): cannot decode array of 2 dimensions into a list");
  // Only the plain type refuses NULL; std::optional<Interval> takes it, as the round trips show.
  EXPECT_EQ(ScanError<Interval>("SELECT NULL::interval AS v"),
            "can't scan into dest[0] (col: v): cannot scan NULL into interval");
  EXPECT_EQ(ScanError<Interval>("SELECT now() AS v"),
            "can't scan into dest[0] (col: v): cannot scan timestamptz into interval");
  // A stored id must be of its form; '' is none only where the column says so.
  EXPECT_EQ(ScanError<OrgID>("SELECT 'dev_x'::text AS v"),
            "can't scan into dest[0] (col: v): a stored id \"dev_x\" isn't of its form");
  EXPECT_EQ(ScanError<OrgID>("SELECT ''::text AS v"),
            "can't scan into dest[0] (col: v): a stored id \"\" isn't of its form");
  EXPECT_EQ(ScanError<OrgID>("SELECT NULL::text AS v"),
            "can't scan into dest[0] (col: v): cannot scan NULL into string");
  // EmptyIfNone lets only the empty text through; any other text must still be of the id's form.
  EXPECT_EQ(ScanError<EmptyIfNone<OrgID>>("SELECT 'usr_1'::text AS v"),
            "can't scan into dest[0] (col: v): a stored id \"usr_1\" isn't of its form");
  // One column for two destinations is refused as a count mismatch, with no column named.
  std::string a, b;
  Status st = admin->QueryRow(ctx, "SELECT 'a'").Scan(&a, &b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "number of field descriptions must equal number of destinations, got 1 and 2");
}

// '' read as none writes over an id the destination held.
TEST_F(ValueTest, EmptyIsNoneOnlyWhereTheColumnSaysSo) {
  EmptyIfNone<OrgID> got(ParsedOrg("org_held"));
  ASSERT_TRUE(admin->QueryRow(ctx, "SELECT ''::text").Scan(&got));
  EXPECT_EQ(got.ID(), std::nullopt);
}

}  // namespace
}  // namespace korvel::store
