/*
 * Runs SemanticEqual over pairs of YAML texts and checks both the flag and the exact difference
 * text, so a change in typing, path building or printing shows up here.
 */
#include "importv0/semantic.h"

#include <gtest/gtest.h>

namespace korvel::importv0 {
namespace {

TEST(SemanticEqual, Table) {
  struct Case {
    std::string a, b;
    bool equal;
    std::string diff;
  };
  // In the two port rows both sides print as 1: the kinds differ (int against float, int against
  // text), but the difference text shows values, not kinds.
  const std::vector<Case> cases = {
      {"a: 1\nb: {c: x}\n# note\n", "b:\n    c: \"x\"\na: 1\n", true, ""},
      {"port: 1\n", "port: 1.0\n", false, ".port: 1 vs 1"},
      {"port: 1\n", "port: \"1\"\n", false, ".port: 1 vs 1"},
      {"a: 1\n", "", false, ": map vs null"},
      {"relay:\n  relays: [a, b]\n", "relay:\n  relays: [a, b, c]\n", false,
       ".relay.relays: 2 items vs 3"},
      {"a: null\n", "{}\n", false, ".a: only in the first"},
      {"{}\n", "a: ~\n", false, ".a: only in the second"},
      {"l: [1, 2]\n", "l: [2, 1]\n", false, ".l[0]: 1 vs 2"},
      {"a: 1\n---\nb: 2\n", "a: 1\n", true, ""},
      {"1: x\ntrue: y\n", "\"1\": x\n\"true\": y\n", true, ""},
      {"x: 0x10\n", "x: 16\n", true, ""},
      // The core schema's scalar forms, each against its typed twin.
      {"x: 0o17\n", "x: 15\n", true, ""},
      {"x: +12\n", "x: 12\n", true, ""},
      {"x: 1e3\n", "x: 1000.0\n", true, ""},
      {"x: .5\n", "x: 0.5\n", true, ""},
      {"x: 1.\n", "x: 1.0\n", true, ""},
      {"x: -1.5E-2\n", "x: -0.015\n", true, ""},
      {"x: +.inf\n", "x: .Inf\n", true, ""},
      {"x: -.INF\n", "x: -.inf\n", true, ""},
      // Not numbers: texts, equal to their quoted forms.
      {"x: 1e\n", "x: \"1e\"\n", true, ""},
      {"x: 0x\n", "x: \"0x\"\n", true, ""},
      {"x: 0o8\n", "x: \"0o8\"\n", true, ""},
      {"x: .\n", "x: \".\"\n", true, ""},
      {"x: +\n", "x: \"+\"\n", true, ""},
      {"x: 1.2.3\n", "x: \"1.2.3\"\n", true, ""},
      {"[1]\n", "a: 1\n", false, ": list vs map"},
      // Sorted keys: the first differing key in order is reported.
      {"b: 1\na: 1\n", "b: 2\na: 2\n", false, ".a: 1 vs 2"},
  };
  for (const Case& c : cases) {
    // All rows share the same assertion lines, so the trace is what tells which pair failed.
    SCOPED_TRACE(c.a + " | " + c.b);
    auto r = SemanticEqual(c.a, c.b);
    // A text that does not load ends the whole table here, since r holds no result to read.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->equal, c.equal);
    EXPECT_EQ(r->diff, c.diff);
  }
  // The unclosed list must come back as an error, not as an unequal result.
  EXPECT_FALSE(SemanticEqual("a: [", "a: 1"));
}

}  // namespace
}  // namespace korvel::importv0
