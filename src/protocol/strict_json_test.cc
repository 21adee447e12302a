/*
 * Pins the strict JSON check to exact results: which inputs pass, and the full error text of those
 * that fail. A table covers structure, encoding and syntax faults, and separate tests cover the
 * size limit, many members, deep nesting, the decode that follows the check and the reader of a
 * single value. Inputs are built in memory and the tests share nothing but the error prefix, so
 * they can run in any order. Since texts are compared whole, a change of wording in the checker or
 * the tokenizer shows up here.
 */
#include "protocol/strict_json.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/json_impl.h"

namespace korvel::protocol {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The input is a std::string rather than a C string because one row holds a NUL byte. That row
// gives its length, 8, so the text runs through the NUL at offset 6 and ends at the closing quote.
struct Case {
  std::string in;
  std::string want;  // "" for success, else the full error text
};

// What wrapping in kErrNotStrictJSON puts before each fault; the rows add the fault itself.
const std::string kP = "protocol: not strict JSON: ";

// Neighbouring rows mark where one fault gives way to another. Input ending between tokens ({"a")
// is "incomplete", while input ending inside one ({"a) is "unexpected EOF". After the closing
// brace a well-formed token ({} 1) is "trailing data", but a byte that can't start a token there
// ({}x) is a syntax error. In {"a":01} the number ends at 0, so the 1 is reported as following a
// complete pair.
TEST(CheckStrict, Cases) {
  const Case cases[] = {
      {"{}", ""},
      {"{}  \n\t", ""},
      {" \r\n{\"a\":[1,2,{\"b\":null}],\"c\":{\"d\":true,\"e\":false},\"f\":-1.5e+3}", ""},
      {"{}{}", kP + "trailing data after the object"},
      {"{} 1", kP + "trailing data after the object"},
      {"{}\"x\"", kP + "trailing data after the object"},
      {"[]", kP + "the top level must be an object"},
      {"1", kP + "the top level must be an object"},
      {"\"s\"", kP + "the top level must be an object"},
      {"true", kP + "the top level must be an object"},
      {"null", kP + "the top level must be an object"},
      {"", kP + "incomplete"},
      {"   ", kP + "incomplete"},
      {"{", kP + "incomplete"},
      {"{\"a\"", kP + "incomplete"},
      {"{\"a\":1", kP + "incomplete"},
      {"{\"a\":[", kP + "incomplete"},
      {"{\"a\":1,\"a\":2}", kP + "duplicate key \"a\""},
      {"{\"x\":{\"b\":1},\"y\":{\"b\":2}}", ""},
      {"{\"x\":[{\"b\":1},{\"b\":2}]}", ""},
      {"{\"x\":[{\"a\":1,\"a\":2}]}", kP + "duplicate key \"a\""},
      {"{\"x\":{\"y\":{}},\"x\":1}", kP + "duplicate key \"x\""},
      {"{\"op\":1,\"OP\":2}", ""},
      {"{\"a\\u0062\":1,\"ab\":2}", kP + "duplicate key \"ab\""},
      {"{\"\\/\":1,\"/\":2}", kP + "duplicate key \"/\""},
      // Lone surrogates read as U+FFFD, so these two names are one.
      {"{\"\\ud800\":1,\"\\udbff\":2}", kP + "duplicate key \"\xEF\xBF\xBD\""},
      {"{\"\\ud83d\\ude00\":1,\"\xF0\x9F\x98\x80\":2}", kP + "duplicate key \"\xF0\x9F\x98\x80\""},
      {"{\"a\":\"\xFF\"}", kP + "not UTF-8"},
      {"{\"a\":\"\xED\xA0\x80\"}", kP + "not UTF-8"},  // an encoded surrogate
      {"{\"a\":\"\xC0\xAF\"}", kP + "not UTF-8"},      // overlong
      {"\xFF{}", kP + "not UTF-8"},
      // Syntax errors, as the standard streaming decoder words them.
      {"{\"a", kP + "unexpected EOF"},
      {"{\"a\":tru", kP + "unexpected EOF"},
      {"{\"a\":-", kP + "unexpected EOF"},
      {"{\"a\":\"\\u12", kP + "unexpected EOF"},
      {"{\"a\":1,}", kP + "invalid character '}' looking for beginning of object key string"},
      {"{\"a\":1,x}", kP + "invalid character 'x' looking for beginning of object key string"},
      {"{x}", kP + "invalid character 'x'"},
      {"{\"a\" 1}", kP + "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", kP + "invalid character '\"' after object key:value pair"},
      {"{\"a\":01}", kP + "invalid character '1' after object key:value pair"},
      {"{\"a\":[1 2]}", kP + "invalid character '2' after array element"},
      {"{\"a\":[1,]}", kP + "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", kP + "invalid character '}' looking for beginning of value"},
      {"{\"a\"::1}", kP + "invalid character ':' looking for beginning of value"},
      {"{\"a\":tx}", kP + "invalid character 'x' in literal true (expecting 'r')"},
      {"{\"a\":nul}", kP + "invalid character '}' in literal null (expecting 'l')"},
      {"{\"a\":-x}", kP + "invalid character 'x' in numeric literal"},
      {"{\"a\":1.x}", kP + "invalid character 'x' after decimal point in numeric literal"},
      {"{\"a\":1e+x}", kP + "invalid character 'x' in exponent of numeric literal"},
      {"{\"a\":\"\\q\"}", kP + "invalid character 'q' in string escape code"},
      {"{\"a\":\"\\u12x4\"}", kP + "invalid character 'x' in \\u hexadecimal character escape"},
      {"{\"a\":\"\n\"}", kP + "invalid character '\\n' in string literal"},
      {std::string("{\"a\":\"\0\"}", 8), kP + "invalid character '\\x00' in string literal"},
      {"{\"a\":'x'}", kP + "invalid character '\\'' looking for beginning of value"},
      {"{\"a\":\f1}", kP + "invalid character '\\f' looking for beginning of value"},
      {"{\xC3\xA9}", kP + "invalid character '\xC3\x83'"},
      {"x", kP + "invalid character 'x' looking for beginning of value"},
      {"]", kP + "invalid character ']' looking for beginning of value"},
      {"{}x", kP + "invalid character 'x' looking for beginning of value"},
      {"{},", kP + "invalid character ',' looking for beginning of value"},
      {"{\"a\":1}}", kP + "invalid character '}' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    // A limit of 1 MiB is far above every row's length, so the size fault can't hide the one under
    // test.
    Status st = CheckStrict(c.in, 1 << 20);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() isn't read
      // on an Ok status.
      EXPECT_TRUE(st) << c.in << ": " << st.error().text();
    } else {
      // ASSERT rather than EXPECT: it leaves the test at once, so the lines below never read the
      // error of a status that is Ok.
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().text(), c.want) << c.in;
      // Equal text alone doesn't prove the wrapping; callers that test for the sentinel with Is()
      // depend on it.
      EXPECT_TRUE(Is(st.error(), kErrNotStrictJSON)) << c.in;
    }
  }
}

TEST(CheckStrict, Limit) {
  // 6 bytes of opening, 100 of x and 2 of closing make 108. The limit is inclusive: 108 passes and
  // 107 fails.
  std::string body = "{\"a\":\"" + std::string(100, 'x') + "\"}";
  EXPECT_TRUE(CheckStrict(body, body.size()));
  Status st = CheckStrict(body, body.size() - 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kP + "108 bytes over the 107 limit");
  // The size test comes before every other.
  st = CheckStrict("\xFF\xFF", 1);
  ASSERT_FALSE(st);
  // The two bytes are invalid UTF-8 as well, so this text shows which check spoke first.
  EXPECT_EQ(st.error().text(), kP + "2 bytes over the 1 limit");
}

TEST(CheckStrict, ManyMembers) {
  // Past the short-list size, names are still compared (and popping an
  // object leaves the siblings' sets clean).
  std::string body = "{";
  // Builds k0 to k999 in the outer object, each holding its own "x". The thousand equal inner
  // names are legal because they sit in different objects.
  for (int i = 0; i < 1000; ++i) body += "\"k" + std::to_string(i) + "\":{\"x\":1},";
  body += "\"inner\":{";
  // k0 to k39 appear again one level down, which is legal too: a name is compared with those of
  // its own object and not with those of the enclosing one.
  for (int i = 0; i < 40; ++i) body += "\"k" + std::to_string(i) + "\":1,";
  // Closes "inner" but leaves the outer object open, so that the cases below can still add members
  // to it.
  body += "\"z\":0}";
  EXPECT_TRUE(CheckStrict(body + "}", 1 << 20));
  // Comes after "inner" has closed, so the outer object's names must have survived the nested one
  // to catch the second k999.
  Status st = CheckStrict(body + ",\"k999\":2}", 1 << 20);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kP + "duplicate key \"k999\"");
  // Cuts off the brace that closes "inner", so this k20 lands in the inner object, where the loop
  // to 40 has already put one.
  st = CheckStrict(body.substr(0, body.size() - 1) + ",\"k20\":1}}", 1 << 20);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kP + "duplicate key \"k20\"");
}

TEST(CheckStrict, DeepNestingIsIterative) {
  // Deep enough that a checker recursing once per level would risk running out of stack. It also
  // shows that the 10000-level bound of the value reader doesn't apply to CheckStrict.
  const int depth = 200000;
  std::string body = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_TRUE(CheckStrict(body, body.size()));
  std::string open = "{\"a\":" + std::string(depth, '[');
  Status st = CheckStrict(open, open.size());
  ASSERT_FALSE(st);
  // The text stops between tokens with 200001 containers open, hence "incomplete" and not
  // "unexpected EOF".
  EXPECT_EQ(st.error().text(), kP + "incomplete");
}

struct PvRecord {
  int64_t pv = 0;
  std::string op;
};
// The empty parentheses say there are no base classes; the second list names the members
// Boost.Describe exposes at compile time.
BOOST_DESCRIBE_STRUCT(PvRecord, (), (pv, op))

TEST(DecodeStrict, CheckThenLenientDecode) {
  PvRecord r;
  // The unknown member "other" is accepted: strictness covers the form of the text, not which
  // members it holds.
  ASSERT_TRUE(DecodeStrict(std::string_view("{\"pv\":1,\"op\":\"x\",\"other\":[1]}"), 100, &r));
  EXPECT_EQ(r.pv, 1);
  EXPECT_EQ(r.op, "x");

  // The strict check's error comes back unchanged.
  Status st = DecodeStrict(std::string_view("{\"pv\":1,\"pv\":2}"), 100, &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kP + "duplicate key \"pv\"");

  // A decoder failure is wrapped with the decoder's own text.
  std::string_view bad = "{\"pv\":\"1\"}";
  // A string where a number is due is still well-formed JSON, so this input passes CheckStrict and
  // the failure has to come from the decoder.
  st = DecodeStrict(bad, 100, &r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNotStrictJSON));
  PvRecord plain;
  // Decodes the same text directly to obtain the expected wording, so the test doesn't fix the
  // decoder's own message.
  Status direct = json::Unmarshal(bad, &plain);
  ASSERT_FALSE(direct);
  EXPECT_EQ(st.error().text(), kP + direct.error().text());

  // Member names match exactly: "PV" is not "pv".
  PvRecord exact;
  ASSERT_TRUE(DecodeStrict(std::string_view("{\"PV\":7}"), 100, &exact));
  // The decode succeeds and leaves the default 0; a match that ignored case would have stored 7.
  EXPECT_EQ(exact.pv, 0);
}

TEST(FirstValueLength, ReadsOneValue) {
  // The length runs from the start of the input to the end of the value. Leading white space
  // counts (2 + 5 = 7 in the next case) and trailing white space doesn't ("12 " gives 2).
  EXPECT_EQ(*detail::FirstValueLength("{\"v\":1} trailing junk"), 7u);
  EXPECT_EQ(*detail::FirstValueLength("  [1,2]x"), 7u);
  EXPECT_EQ(*detail::FirstValueLength("12 "), 2u);
  EXPECT_EQ(detail::FirstValueLength("").error().text(), "EOF");
  EXPECT_EQ(detail::FirstValueLength("  ").error().text(), "EOF");
  // A value that was begun and then cut off differs from no value at all, which is plain "EOF".
  EXPECT_EQ(detail::FirstValueLength("{\"v\":1").error().text(), "unexpected EOF");
  // The value reader names the context where the token reader does not.
  EXPECT_EQ(detail::FirstValueLength("{1}").error().text(),
            "invalid character '1' looking for beginning of object key string");
  // One bracket past the 10000 levels allowed, so the reader stops at the last one before it can
  // notice that nothing is closed.
  std::string deep(10001, '[');
  EXPECT_EQ(detail::FirstValueLength(deep).error().text(),
            "invalid character '[' exceeded max depth");
}

}  // namespace
}  // namespace korvel::protocol
