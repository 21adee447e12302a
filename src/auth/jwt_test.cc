/*
 * Checks DecodeNoDup and the Members it returns, then ClaimSeconds. Tables of JSON texts go
 * through Outcome, which turns either result into one string, so that a key list and an error text
 * are compared alike. The last test reads one decoded object through each accessor.
 */
#include "auth/jwt.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace korvel::auth {
namespace {

// Joins the keys in the map's own order after "ok ", so an empty object gives "ok " with the space
// left at the end.
std::string Outcome(const Result<Members>& r) {
  if (!r) return r.error().text();
  std::string keys;
  for (const auto& [k, v] : r->map()) keys += (keys.empty() ? "" : ",") + k;
  return "ok " + keys;
}

TEST(DecodeNoDup, TopLevelObjectRules) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"a":1,"b":{"c":[1,2]}})", "ok a,b"},
      {" \t{ }\n", "ok "},
      {R"({"a":{"x":1,"x":2},"b":[{"y":1,"y":2}]})", "ok a,b"},  // nested repeats are fine
      {"", "not an object"},
      {"   ", "not an object"},
      {"[1]", "not an object"},
      {"\"a\"", "not an object"},
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"({"a":1,"\u0061":2})", "duplicate key \"a\""},
      {R"({"a":1,"a":2,)", "duplicate key \"a\""},  // found before the later syntax error
      {R"({"a":1} x)", "trailing data"},
      {R"({"a":1}})", "trailing data"},
      {R"({"a":1}{})", "trailing data"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(DecodeNoDup(c.in)), c.want) << c.in;
}

TEST(DecodeNoDup, SyntaxErrorsAreTheReadersOwn) {
  for (std::string in : {R"({"a":tru})", R"({"a":1)", R"({"a" 1})", R"({"a":1,})", R"({"a":[1,}})",
                         R"({"a":"x)", R"({a:1})", R"({"a":01})", "{\"a\":\"\x01\"}", "{"}) {
    // The expected text is taken from the plain parser on the same input, so a reworded parser
    // message needs no change here.
    auto whole = json::Parse(in);
    ASSERT_FALSE(whole) << in;
    EXPECT_EQ(Outcome(DecodeNoDup(in)), whole.error().text()) << in;
  }
}

TEST(Members, Accessors) {
  auto m = DecodeNoDup(
      R"({"s":"x","n":12.9,"neg":-3.7,"big":18446744073709551615,"l":["a","b"],"mixed":["a",1],"o":{}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Str("s"), "x");
  EXPECT_EQ(m->Str("n"), "");
  EXPECT_EQ(m->Str("absent"), "");
  EXPECT_EQ(m->Num("n"), 12.9);
  EXPECT_FALSE(m->Num("s").has_value());
  EXPECT_FALSE(m->Num("absent").has_value());
  // A lone string reads as a list of one, while a list with one non-string element reads as empty.
  EXPECT_EQ(m->Strs("s"), std::vector<std::string>{"x"});
  EXPECT_EQ(m->Strs("l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(m->Strs("mixed").empty());
  EXPECT_TRUE(m->Strs("o").empty());
  EXPECT_TRUE(m->Strs("absent").empty());

  // Time claims are cut toward zero and kept within years 1 to 9999.
  EXPECT_EQ(ClaimSeconds(*m->Num("n")), 12);
  EXPECT_EQ(ClaimSeconds(*m->Num("neg")), -3);
  // 18446744073709551615 is more than int64_t holds and ends at the last second of year 9999.
  EXPECT_EQ(ClaimSeconds(*m->Num("big")), 253402300799);
  EXPECT_EQ(ClaimSeconds(-1e300), -62135596800);
}

}  // namespace
}  // namespace korvel::auth
