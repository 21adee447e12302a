/*
 * Runs EdgeDiagUntil against a fixed now and one setting value per case, covering each way to be
 * closed and both edges of the open hour.
 */
#include "core/docs/diag_window.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "base/test_ids.h"
#include "base/timefmt.h"

namespace korvel::core {
namespace {

// Dereferences without a check, so the literal passed in must be valid RFC 3339.
Time At(std::string_view s) { return *ParseRFC3339(s); }

TEST(EdgeDiagUntil, OpenOnlyWithinTheNextHour) {
  const Time now = At("2026-12-13T20:00:00Z");
  struct Case {
    const char* name;
    std::optional<std::string> value;  // the edge_diag setting; none: absent
    std::string want;                  // "" is closed
  } cases[] = {
      {"no setting", std::nullopt, ""},
      {"not JSON", "{", ""},
      {"not an object", R"(["dev_0000000000000000000000000A"])", ""},
      {"no entry", R"({"dev_b": "2026-12-13T20:30:00Z"})", ""},
      {"not a text", R"({"dev_0000000000000000000000000A": 5})", ""},
      {"unreadable time", R"({"dev_0000000000000000000000000A": "soon"})", ""},
      {"past", R"({"dev_0000000000000000000000000A": "2026-12-13T19:59:59Z"})", ""},
      {"now", R"({"dev_0000000000000000000000000A": "2026-12-13T20:00:00Z"})", ""},
      {"half an hour", R"({"dev_0000000000000000000000000A": "2026-12-13T20:30:00Z"})",
       "2026-12-13T20:30:00Z"},
      {"an hour exactly", R"({"dev_0000000000000000000000000A": "2026-12-13T21:00:00Z"})",
       "2026-12-13T21:00:00Z"},
      {"a second more", R"({"dev_0000000000000000000000000A": "2026-12-13T21:00:01Z"})", ""},
  };
  for (const Case& c : cases) {
    // The unrelated setting keeps the map non-empty, so the case without a value tests the lookup
    // by key and not just an empty map.
    std::map<std::string, std::string, std::less<>> settings{{"partner_ttl", "\"24h\""}};
    if (c.value) settings["edge_diag"] = *c.value;
    Time got = EdgeDiagUntil(settings, ParsedDevice("dev_0000000000000000000000000A"), now);
    // The zero time becomes the empty text that stands for closed in the table; an open window is
    // compared as formatted text, so a failure prints a readable time.
    EXPECT_EQ(got == Time{} ? "" : FormatRFC3339(got), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvel::core
