/*
 * Checks the text helpers through small tables and literal cases: the list forms ParseList
 * accepts, the certificate fingerprint, template filling, the bracketed forms and trimming. The
 * cases concentrate on edges such as number formats at their limits, wide spaces and bytes that
 * aren't valid UTF-8.
 */
#include "policy/egress/text.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256.h"

namespace korvel::policy::egress {
namespace {

using V = std::vector<std::string>;

// Dereferences the parse result unchecked, so it is meant only for literals that are valid JSON.
boost::json::value J(std::string_view text) { return *json::Parse(text); }

TEST(ParseList, Forms) {
  struct Case {
    const char* what;
    ListValue in;
    V want;
  };
  // The numbers sit on both sides of the switch to exponent form: 123456 and 0.0001 stay plain,
  // 1000000 and 0.00001 don't.
  const Case cases[] = {
      {"absent", std::monostate{}, {}},
      {"texts", V{"8.8.8.0/24", ""}, {"8.8.8.0/24", ""}},
      {"JSON text", std::string(R"(["a", "b"])"), {"a", "b"}},
      {"empty text", std::string(), {}},
      {"text not an array", std::string("8.8.8.0/24"), {}},
      {"text holding an object", std::string(R"({"a":1})"), {}},
      {"mixed values",
       J(R"(["a", 5, 1.5, 1000000, 123456, 1234567, 0.0001, 0.00001, -2000000, true, false, null,
             [1, "x"], {"k": "v"}])"),
       {"a", "5", "1.5", "1e+06", "123456", "1.234567e+06", "0.0001", "1e-05", "-2e+06", "true",
        "false", "<nil>", "[1,\"x\"]", "{\"k\":\"v\"}"}},
      {"JSON string holding an array", J(R"("[\"x\", 2]")"), {"x", "2"}},
      {"JSON number", J("5"), {}},
      {"JSON null", J("null"), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseList(c.in), c.want) << c.what;
}

TEST(V0CanonicalCertFP, IgnoresEveryKindOfWhiteSpace) {
  const std::string lf = "-----BEGIN CERTIFICATE-----\nMIIB\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string crlf =
      "-----BEGIN CERTIFICATE-----\r\nMIIB\r\nAAAA\r\n-----END CERTIFICATE-----\r\n";
  // Mixes in U+00A0, U+2003 and U+3000 as UTF-8 bytes. The literal is split before AAAA because A
  // is a hex digit and would otherwise be read as part of the \x83 escape.
  const std::string odd =
      "\t-----BEGIN CERTIFICATE----- \xC2\xA0MIIB\xE2\x80\x83"
      "AAAA\v\f-----END CERTIFICATE-----\xE3\x80\x80";
  // The blanks inside the BEGIN and END lines are removed too, hence BEGINCERTIFICATE as one word.
  const std::string want =
      Sha256Hex(std::string_view("-----BEGINCERTIFICATE-----MIIBAAAA-----ENDCERTIFICATE-----"))
          .substr(0, 32);
  EXPECT_EQ(V0CanonicalCertFP(lf), want);
  EXPECT_EQ(V0CanonicalCertFP(crlf), want);
  EXPECT_EQ(V0CanonicalCertFP(odd), want);
  EXPECT_EQ(want.size(), 32u);
}

TEST(Fill, ReplacesEveryMarker) {
  EXPECT_EQ(Fill("'{key}' and {key}, not {other} or {ke}", {{"key", "v"}}),
            "'v' and v, not {other} or {ke}");
  // Key a is done before b puts in its value, so the "{a}" that b brings stays as text.
  EXPECT_EQ(Fill("{a}{b}", {{"a", "1"}, {"b", "{a}"}}), "1{a}");
  EXPECT_EQ(Fill("{a}", {{"a", "x{a}"}}), "x{a}");  // a value is never filled again
}

TEST(PyForms, ListsAndTuples) {
  EXPECT_EQ(pyList({}), "[]");
  EXPECT_EQ(pyList({"a", "b"}), "['a', 'b']");
  // One element gets no trailing comma.
  EXPECT_EQ(pyTupleStr({"x"}), "('x')");
  EXPECT_EQ(pyTupleStr({"arming", "active"}), "('arming', 'active')");
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(detail::TrimSpace(" \t8.8.8.0/24\n"), "8.8.8.0/24");
  EXPECT_EQ(detail::TrimSpace("\xC2\xA0x y\xE2\x80\x83"), "x y");
  EXPECT_EQ(detail::TrimSpace("   "), "");
  // A0 alone is a UTF-8 continuation byte, not the character U+00A0, which is C2 A0.
  EXPECT_EQ(detail::TrimSpace("x\xA0"), "x\xA0");  // a stray byte is no space
}

}  // namespace
}  // namespace korvel::policy::egress
