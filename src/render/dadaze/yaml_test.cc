/*
 * Pins the exact bytes YAML writes and the behaviour of the map helpers and Apply. ScalarForms
 * runs a table of single scalars through YAML as value, key or list item, and BlockLayout does the
 * same for one nested document; both also hand the text and its source map to ReadBackDiff and
 * expect an empty answer. The remaining tests cover the refusal of floating-point numbers, key
 * order and first-entry lookups, and which entries Apply touches.
 */
#include "render/dadaze/yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "render/dadaze/test_readback.h"

namespace korvel::render::dadaze {
namespace {

enum class Ctx { kValue, kKey, kItem };

// One scalar in one place and the exact text written for it.
TEST(YAML, ScalarForms) {
  struct Case {
    Value v;
    Ctx ctx;
    std::string want;  // the value's (or key's) text as written
  };
  // Ends in exactly one line break, so the block gets a bare |. The leading dashes cause no
  // quoting because the line-break test in AppendText runs before NeedsSingle.
  const std::string pem = "-----BEGIN X-----\nQUJD\n-----END X-----\n";
  const Case cases[] = {
      {"plain", Ctx::kValue, "plain"},
      {"", Ctx::kValue, "\"\""},
      {"true", Ctx::kValue, "\"true\""},
      {"on", Ctx::kValue, "\"on\""},
      {"Yes", Ctx::kValue, "\"Yes\""},
      {"n", Ctx::kValue, "\"n\""},
      {"OFF", Ctx::kValue, "\"OFF\""},
      {"~", Ctx::kValue, "\"~\""},
      {"Null", Ctx::kValue, "\"Null\""},
      {"443", Ctx::kValue, "\"443\""},
      {"-12", Ctx::kValue, "\"-12\""},
      {"1_000", Ctx::kValue, "\"1_000\""},
      {"0x1F", Ctx::kValue, "\"0x1F\""},
      {"0o17", Ctx::kValue, "\"0o17\""},
      {"0b101", Ctx::kValue, "\"0b101\""},
      {"1.5", Ctx::kValue, "\"1.5\""},
      {"1e3", Ctx::kValue, "\"1e3\""},
      {"-.inf", Ctx::kValue, "\"-.inf\""},
      {".NaN", Ctx::kValue, "\".NaN\""},
      {"1:30", Ctx::kValue, "\"1:30\""},
      {"2026-12-13", Ctx::kValue, "\"2026-12-13\""},
      {"2026-12-13T21:00:00Z", Ctx::kValue, "\"2026-12-13T21:00:00Z\""},
      {"[::]", Ctx::kValue, "'[::]'"},
      {"{x}", Ctx::kValue, "'{x}'"},
      {"#x", Ctx::kValue, "'#x'"},
      {"*a", Ctx::kValue, "'*a'"},
      {"'q", Ctx::kValue, "'''q'"},
      {"- x", Ctx::kValue, "'- x'"},
      {"-", Ctx::kValue, "'-'"},
      {"a: b", Ctx::kValue, "'a: b'"},
      {"a #b", Ctx::kValue, "'a #b'"},
      {"x:", Ctx::kValue, "'x:'"},
      {"---x", Ctx::kValue, "'---x'"},
      {" lead", Ctx::kValue, "' lead'"},
      {"a\tb", Ctx::kValue, "\"a\\tb\""},
      {"it's", Ctx::kValue, "it's"},
      {"100.124.4.3", Ctx::kValue, "100.124.4.3"},
      {"fd00::/48", Ctx::kValue, "fd00::/48"},
      {"REPLACE:4242", Ctx::kValue, "REPLACE:4242"},
      {"-1x", Ctx::kValue, "-1x"},
      {"h\xc3\xa9llo", Ctx::kValue, "h\xc3\xa9llo"},
      {"C:\\ProgramData\\x\\host.crt", Ctx::kValue, "C:\\ProgramData\\x\\host.crt"},
      {Quoted{"C:\\ProgramData\\x\\host.crt"}, Ctx::kValue,
       "\"C:\\\\ProgramData\\\\x\\\\host.crt\""},
      {Quoted{"say \"hi\"\n"}, Ctx::kValue, "\"say \\\"hi\\\"\\n\""},
      {Quoted{"plain"}, Ctx::kValue, "\"plain\""},
      {pem, Ctx::kValue, "|\n  -----BEGIN X-----\n  QUJD\n  -----END X-----"},
      {"a\nb", Ctx::kValue, "|-\n  a\n  b"},
      {"a\n\n", Ctx::kValue, "|+\n  a\n"},
      {" a\nb\n", Ctx::kValue, "|2\n   a\n  b"},
      {int64_t{-5}, Ctx::kValue, "-5"},
      {true, Ctx::kValue, "true"},
      {Value(), Ctx::kValue, "null"},
      {List{}, Ctx::kValue, "[]"},
      {M{}, Ctx::kValue, "{}"},
      // Keys: only YAML 1.2 core non-texts are quoted.
      {"on", Ctx::kKey, "on"},
      {"y", Ctx::kKey, "y"},
      {"1:30", Ctx::kKey, "1:30"},
      {"1_000", Ctx::kKey, "1_000"},
      {"2026-12-13", Ctx::kKey, "2026-12-13"},
      {"true", Ctx::kKey, "\"true\""},
      {"null", Ctx::kKey, "\"null\""},
      {"443", Ctx::kKey, "\"443\""},
      {"0x1F", Ctx::kKey, "\"0x1F\""},
      {"", Ctx::kKey, "\"\""},
      {"[::]", Ctx::kKey, "'[::]'"},
      {"100.124.4.3", Ctx::kKey, "100.124.4.3"},
      // List items.
      {"on", Ctx::kItem, "\"on\""},
      {pem, Ctx::kItem, "|\n    -----BEGIN X-----\n    QUJD\n    -----END X-----"},
  };
  for (const Case& c : cases) {
    M m;
    std::string want;
    switch (c.ctx) {
      case Ctx::kValue:
        m = M{{"k", c.v}};
        // The table leaves out the line break that ends the entry, and it is added here: "a\n\n"
        // is listed with one break after the a and expected with two.
        want = "k: " + c.want + "\n";
        break;
      case Ctx::kKey:
        // Key cases must hold a std::string; for another type as returns null and this would
        // dereference it.
        m = M{{*c.v.as<std::string>(), "v"}};
        want = c.want + ": v\n";
        break;
      case Ctx::kItem:
        m = M{{"k", List{c.v}}};
        // The item's dash sits at column 2 and its children at 4, which is why the PEM block is
        // indented by four in the item case and by two in the value case.
        want = "k:\n  - " + c.want + "\n";
        break;
    }
    Result<std::string> got = YAML(m);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
    EXPECT_EQ(testing::ReadBackDiff(*got, m), "") << *got;
  }
}

TEST(YAML, BlockLayout) {
  // Puts empty and filled containers side by side, maps and lists inside list items, and a
  // 300-character text that must stay on one line. 443 is an integer here and is written bare,
  // unlike the text "443" in ScalarForms.
  const M m{
      {"pki", M{{"blocklist", List{}}, {"disconnect_invalid", true}}},
      {"static_host_map", M{}},
      {"firewall",
       M{{"outbound", List{M{{"port", "any"}, {"proto", "any"}}}},
         {"inbound", List{M{{"port", 443}, {"groups", List{"a", "b"}}, {"nested", M{{"x", 1}}}},
                          List{"p", "q"}}}}},
      {"long", std::string(300, 'x')}};
  const std::string want =
      "pki:\n"
      "  blocklist: []\n"
      "  disconnect_invalid: true\n"
      "static_host_map: {}\n"
      "firewall:\n"
      "  outbound:\n"
      "    - port: any\n"
      "      proto: any\n"
      "  inbound:\n"
      "    - port: 443\n"
      "      groups:\n"
      "        - a\n"
      "        - b\n"
      "      nested:\n"
      "        x: 1\n"
      "    - - p\n"
      "      - q\n"
      "long: " +
      std::string(300, 'x') + "\n";
  Result<std::string> got = YAML(m);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  EXPECT_EQ(testing::ReadBackDiff(*got, m), "");
  EXPECT_EQ(*YAML(m), *got);  // the same map, the same bytes
  EXPECT_EQ(*YAML(M{}), "{}\n");
}

TEST(YAML, FloatingPointIsRefused) {
  // The number sits one map down, so the error has to survive the recursion from Entries through
  // AfterKey to Scalar and still be seen by YAML.
  Result<std::string> r = YAML(M{{"a", M{{"port", 22.5}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "yaml: cannot encode a floating-point value");
}

TEST(M, GetHasSubSet) {
  M m{{"pki", 1}, {"listen", List{}}, {"tun", M{{"dev", "x"}}}};
  // The stored type may change, here from list to map, while the key keeps its second place; relay
  // is new and lands last.
  Set(m, "listen", M{{"port", 0}});
  Set(m, "relay", true);
  std::vector<std::string> keys;
  for (const KV& kv : m.e) keys.push_back(kv.K);
  EXPECT_EQ(keys, (std::vector<std::string>{"pki", "listen", "tun", "relay"}));
  EXPECT_EQ(Get(m, "relay"), Value(true));
  // A missing key gives the same result as a stored empty value; Has and Find can tell the two
  // apart.
  EXPECT_EQ(Get(m, "nope"), Value());
  EXPECT_TRUE(Has(m, "tun"));
  // Keys are compared byte for byte, case included.
  EXPECT_FALSE(Has(m, "Tun"));
  EXPECT_EQ(Sub(m, "tun"), (M{{"dev", "x"}}));
  EXPECT_TRUE(Sub(m, "pki").empty());  // not a map
  M dup{{"a", List{}}, {"a", M{{"x", 1}}}};
  EXPECT_TRUE(Sub(dup, "a").empty());  // the first entry decides
}

TEST(Layout, Apply) {
  // Layout holds a bare pointer to paths, so paths has to outlive the Apply calls below. Apply
  // reads only cert and key, not the first member.
  const profile::PKIPaths paths{"ignored", "C:\\k\\host.crt", "C:\\k\\host.key"};
  // pki has a cert but no key, so one entry is replaced in place and the other appended after it,
  // while ca stays as it was.
  M config{{"pki", M{{"ca", "PEM"}, {"cert", "/c"}}},
           {"tun", M{{"disabled", false}, {"dev", "korvel1"}}}};
  Apply(Layout{&paths, "utun7"}, config);
  // Quoted and std::string are different alternatives of the variant, so a plain "utun7" would
  // compare unequal: this checks the quoting as well as the text.
  EXPECT_EQ(config, (M{{"pki", M{{"ca", "PEM"},
                                 {"cert", Quoted{"C:\\k\\host.crt"}},
                                 {"key", Quoted{"C:\\k\\host.key"}}}},
                       {"tun", M{{"disabled", false}, {"dev", Quoted{"utun7"}}}}}));

  // Neither entry qualifies: pki holds text instead of a map, and tun has no dev to replace.
  M disabled{{"pki", "not a map"}, {"tun", M{{"disabled", true}}}};
  const M before = disabled;
  Apply(Layout{&paths, "utun7"}, disabled);
  EXPECT_EQ(disabled, before);
  // With neither pki nor tun present, Apply has to leave the map as it is rather than add them.
  M none{{"listen", M{}}};
  Apply(Layout{&paths, "utun7"}, none);
  EXPECT_EQ(none, (M{{"listen", M{}}}));
}

}  // namespace
}  // namespace korvel::render::dadaze
