/*
 * Checks the query, path and header rules on small literal inputs, including bad escapes and
 * repeated names.
 */
#include "net/http.h"

#include <gtest/gtest.h>

namespace korvel::net {
namespace {

TEST(QueryParam, DecodesFormValues) {
  struct Case {
    std::string_view query, name;
    // An optional keeps a parameter that is present but empty ("a") apart from one that is absent
    // ("b=1").
    std::optional<std::string> want;
  } cases[] = {
      {"a=1&b=2", "b", "2"},          {"a=x+y%21", "a", "x y!"},
      {"a=1&a=2", "a", "1"},          {"a", "a", ""},
      {"b=1", "a", std::nullopt},     {"", "a", std::nullopt},
      {"a=%zz&a=2", "a", "2"},         // a pair that doesn't decode is skipped
      {"a=1;b=2", "a", std::nullopt},  // as is one holding ";"
      {"x%20y=1", "x y", "1"},        {"a=%", "a", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QueryParam(c.query, c.name), c.want) << c.query << " " << c.name;
}

TEST(PathUnescape, KeepsPlusAndRefusesBadEscapes) {
  EXPECT_EQ(PathUnescape("/a%20b/c+d"), "/a b/c+d");
  // The decoder knows nothing of segments, so an escaped slash becomes a real one; a caller that
  // cares must split first.
  EXPECT_EQ(PathUnescape("/%2F"), "//");
  EXPECT_EQ(PathUnescape("/%2"), std::nullopt);
  EXPECT_EQ(PathUnescape("/%g1"), std::nullopt);
}

TEST(Headers, LookupIgnoresCaseAndKeepsOrder) {
  Headers h;
  h.Add("X-Thing", "1");
  h.Add("content-type", "text/plain");
  h.Add("x-thing", "2");
  EXPECT_EQ(h.Get("x-THING"), "1");
  EXPECT_EQ(h.Values("X-Thing"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Missing"), "");
  h.Set("X-THING", "3");
  EXPECT_EQ(h.Values("x-thing"), (std::vector<std::string>{"3"}));
  // Set removed both X-Thing fields and appended its own, so content-type moved from second place
  // to first.
  EXPECT_EQ(h.fields().front().first, "content-type");
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
}

}  // namespace
}  // namespace korvel::net
