/*
 * Pins the exact text that JSON encoding writes, the values that decoding stores and the wording
 * of its errors. The records in jt supply the field kinds, key renames, omit lists and custom
 * hooks that the tests push through. Values go out through Marshal or a hand-driven Writer, and
 * come back through Unmarshal from text, or through Parse and then FromValue. Those two ways back
 * differ on purpose: text input lets raw values and refused values be quoted as spelt, while a
 * parsed value is written afresh. Tests share types but no values; within a test, a reused record
 * carries its state from step to step.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/ip.h"
#include "base/json_impl.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(char[4]);
KORVEL_JSON_LOCAL(double);
KORVEL_JSON_LOCAL(float);
KORVEL_JSON_LOCAL(korvel::IPAddr);
KORVEL_JSON_LOCAL(korvel::IPPrefix);
KORVEL_JSON_LOCAL(signed char);
// The commas inside these template arguments split them for the preprocessor, so the macro has to
// accept a variable number of arguments.
KORVEL_JSON_LOCAL(std::chrono::time_point<std::chrono::system_clock,
                                          std::chrono::duration<long, std::ratio<1, 1000000>>>);
KORVEL_JSON_LOCAL(std::map<std::string, int>);
KORVEL_JSON_LOCAL(std::optional<std::string>);
KORVEL_JSON_LOCAL(std::unordered_map<std::string, int>);
KORVEL_JSON_LOCAL(std::vector<korvel::IPAddr>);
KORVEL_JSON_LOCAL(std::vector<std::optional<int>>);
KORVEL_JSON_LOCAL(std::vector<std::vector<int>>);
KORVEL_JSON_LOCAL(unsigned long);
KORVEL_JSON_LOCAL(unsigned short);
KORVEL_JSON_LOCAL(std::array<int, 3>);
KORVEL_JSON_LOCAL(std::map<std::string, long>);
KORVEL_JSON_LOCAL(std::map<std::string, std::vector<korvel::json::RawJson>>);
KORVEL_JSON_LOCAL(std::optional<korvel::IPAddr>);

namespace jt {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using korvel::Bytes;
using korvel::Status;
using korvel::Time;
using korvel::json::RawJson;

// Two fields with different rules: n is written even when zero, s is dropped when empty. So {5,
// ""} becomes {"n":5} and {6, "six"} becomes {"n":6,"s":"six"}.
struct Inner {
  int64_t n = 0;
  std::string s;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"s"};
  bool operator==(const Inner&) const = default;
};
// Boost.Describe sees just the members named here, so a field added to the struct has to be added
// to this list too.
BOOST_DESCRIBE_STRUCT(Inner, (), (n, s))

struct Rec {
  std::string name;
  int64_t count = 0;
  uint64_t u = 0;
  uint16_t port = 0;
  bool on = false;
  double d = 0;
  float f = 0;
  std::optional<int64_t> maybe;
  std::vector<std::string> tags;
  std::vector<int64_t> nums;
  std::array<int, 3> trio{};
  std::map<std::string, int64_t> m;
  Bytes raw_bytes;
  Time at{};
  RawJson extra;
  Inner inner;
  std::optional<Inner> opt_inner;
  std::vector<Inner> items;
  std::map<std::string, Inner> by;
  // The trailing underscore avoids the C++ keyword and is not part of the key: the field is
  // written and read as "default".
  std::string default_;
  std::string splash_tls;
  // Pairs a member name with the key used in JSON. Once renamed, the member name is no longer a
  // key: LenientRules feeds both spellings and expects "splash_tls" to be ignored.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kJsonKeys{
      {{"splash_tls", "splash-tls"}}};
  // RoundTrip relies on this comparison covering each field, including the text held by extra,
  // which therefore has to be compared in the spelling Marshal gives it.
  bool operator==(const Rec&) const = default;
};
// The order of this list is the order of keys in the output, so moving a name here changes the
// text expected by the record tests.
BOOST_DESCRIBE_STRUCT(Rec, (),
                      (name, count, u, port, on, d, f, maybe, tags, nums, trio, m, raw_bytes, at,
                       extra, inner, opt_inner, items, by, default_, splash_tls))
KORVEL_JSON_LOCAL(jt::Rec);

// Every kind of field that can be left out when empty.
struct Sparse {
  std::string text;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  Bytes bytes;
  int64_t number = 0;
  double real = 0;
  bool flag = false;
  std::optional<Inner> opt;
  RawJson raw;
  std::string kept;  // not listed: always written
  // The array size has to follow the list. Too many names fail to compile, but too few would leave
  // empty names at the end without a diagnostic.
  static constexpr std::array<std::string_view, 9> kJsonOmitEmpty{
      "text", "list", "map", "bytes", "number", "real", "flag", "opt", "raw"};
};
BOOST_DESCRIBE_STRUCT(Sparse, (), (text, list, map, bytes, number, real, flag, opt, raw, kept))
KORVEL_JSON_LOCAL(jt::Sparse);

// A record embedding a common part, each with its own omit list.
struct Common {
  std::string op;
  std::vector<std::string> crit;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"crit"};
};
BOOST_DESCRIBE_STRUCT(Common, (), (op, crit))
struct Request : Common {
  std::string dev;
  std::string reason;
  // This hides the list in Common instead of extending it. Dropping an empty crit therefore
  // depends on the base's members being checked against the base's own list.
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"reason"};
};
// The base is named in its own argument, and its members come out before dev and reason. The base
// needs a description of its own for this, hence the one for Common above.
BOOST_DESCRIBE_STRUCT(Request, (Common), (dev, reason))
KORVEL_JSON_LOCAL(jt::Request);

// A type with its own JSON form: "#rrggbb".
struct Color {
  uint32_t rgb = 0;
  bool operator==(const Color&) const = default;
};
// The buffer fits '#', six digits and the terminating zero exactly, so rgb must not exceed
// 0xffffff. Leading zeros are kept: 0x00ff80 is written as "#00ff80".
void JsonWrite(korvel::json::Writer& w, const Color& c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06x", c.rgb);
  w.String(buf);
}
Status JsonRead(const boost::json::value& v, Color& c) {
  // The order of the tests matters: the kind is settled before get_string, and the length before
  // the first character is looked at. "red" fails on length and gives this message unchanged, with
  // no field path added.
  if (!v.is_string() || v.get_string().size() != 7 || v.get_string()[0] != '#')
    return korvel::Fail("color: want #rrggbb");
  c.rgb = std::stoul(std::string(v.get_string().subview(1)), nullptr, 16);
  return korvel::Ok();
}
// Uses Color both as a plain field and as a vector element, so its two hooks have to be found at
// either depth.
struct Paint {
  Color fg;
  std::vector<Color> more;
  std::string label;
  bool operator==(const Paint&) const = default;
};
BOOST_DESCRIBE_STRUCT(Paint, (), (fg, more, label))
KORVEL_JSON_LOCAL(jt::Paint);

// A reader that quotes a value it refuses as the source writes it.
struct Level {
  int n = 0;
};
// The third parameter is a callable giving the text of the value being read, and it is called just
// when the value is refused. The range is tested after the kind, so 2.0 is refused as a double
// before get_int64 could be reached.
Status JsonRead(const boost::json::value& v, Level& l, const korvel::json::AsWritten& written) {
  if (!v.is_int64() || v.get_int64() < 1 || v.get_int64() > 9)
    return korvel::Fail("level " + written() + ": 1-9");
  l.n = static_cast<int>(v.get_int64());
  return korvel::Ok();
}
struct Levels {
  Level first;
  std::vector<Level> more;
};
BOOST_DESCRIBE_STRUCT(Levels, (), (first, more))

struct Loose {
  // Holds arbitrary JSON next to an unordered map, to contrast their key order on output: the
  // value keeps its source order, the map is sorted.
  boost::json::value any;
  std::unordered_map<std::string, int> counts;
};
BOOST_DESCRIBE_STRUCT(Loose, (), (any, counts))

}  // namespace jt

namespace korvel::json {
namespace {

using jt::Inner;
using jt::Rec;
using namespace std::chrono;

TEST(JsonWrite, StringEscaping) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028|\u2029", R"("\u2028|\u2029")"},
      {"é€😀\uFFFD", "\"é€😀\uFFFD\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a UTF-16 surrogate in UTF-8
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(Marshal(c.in), c.want) << c.want;
  EXPECT_EQ(Marshal(std::string_view("x<")), R"("x\u003c")");
  EXPECT_EQ(Marshal("lit"), R"("lit")");
}

// Doubles are written with the fewest digits that read back to the same value. Plain notation
// covers magnitudes from 1e-6 up to just below 1e21, and exponents take over outside that range.
// JSON has no NaN or infinity, so those become null.
TEST(JsonWrite, Numbers) {
  struct Case {
    double in;
    std::string want;
  };
  // The pairs around each switch matter most: 999999999999999900000 stays plain while 1e21 turns
  // to "1e+21", and 1e-6 stays plain while 1e-7 does not. Small exponents are not padded to two
  // digits.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2, "-2"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(Marshal(c.in), c.want) << c.want;
  // A float needs its own shortest form. Widened to double first, 0.1f would come out as
  // 0.10000000149011612.
  EXPECT_EQ(Marshal(0.1f), "0.1");
  EXPECT_EQ(Marshal(1e21f), "1e+21");
  EXPECT_EQ(Marshal(std::numeric_limits<float>::max()), "3.4028235e+38");
  // These limits lie beyond the 53 bits of precision in a double, so integers must not pass
  // through one on the way out.
  EXPECT_EQ(Marshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Marshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // int8_t is a character type in C++, yet it has to be written as a number.
  EXPECT_EQ(Marshal(int8_t{-128}), "-128");
  EXPECT_EQ(Marshal(uint16_t{65535}), "65535");
  EXPECT_EQ(Marshal(true), "true");
}

// Fills nearly every field and compares the whole text, so a change in order, key name or format
// shows up at once. nums is left unset on purpose and appears as [].
TEST(JsonWrite, RecordInDeclarationOrder) {
  Rec r;
  r.name = "a<b";
  r.count = -3;
  r.u = 18446744073709551615u;
  r.port = 443;
  r.on = true;
  r.d = 0.25;
  r.f = 0.1f;
  r.maybe = 7;
  r.tags = {"x", "y"};
  r.trio = {1, 2, 3};
  r.m = {{"b", 2}, {"a", 1}};
  // These two bytes split into the six-bit groups 62, 63 and 60, giving "+/8=". That exercises
  // both symbols of the standard base64 alphabet as well as the padding.
  r.raw_bytes = {0xfb, 0xff};
  // Trailing zeros of the fraction are trimmed: 120000 microseconds is written as .12.
  r.at = sys_days(2026y / 12 / 15) + 3h + 16min + 48s + 120000us;
  // Raw JSON loses its spacing but not its number spelling, so 2.50 must not shrink to 2.5.
  r.extra.text = "{ \"k\" : [1, 2.50] }";
  r.inner = {5, ""};
  r.opt_inner = Inner{6, "six"};
  r.items = {{1, "one"}};
  r.by = {{"k", {2, ""}}};
  r.default_ = "dflt";
  r.splash_tls = "fp";
  EXPECT_EQ(
      Marshal(r),
      R"({"name":"a\u003cb","count":-3,"u":18446744073709551615,"port":443,"on":true,)"
      R"("d":0.25,"f":0.1,"maybe":7,"tags":["x","y"],"nums":[],"trio":[1,2,3],)"
      R"("m":{"a":1,"b":2},"raw_bytes":"+/8=","at":"2026-12-15T03:16:48.12Z",)"
      R"("extra":{"k":[1,2.50]},"inner":{"n":5},"opt_inner":{"n":6,"s":"six"},)"
      R"("items":[{"n":1,"s":"one"}],"by":{"k":{"n":2}},"default":"dflt","splash-tls":"fp"})");
}

TEST(JsonWrite, ZeroRecordWritesEveryField) {
  // Nothing is left out unless listed: empty vectors are [], absent optionals
  // and empty raw JSON null, the zero time year 1.
  Rec r;
  // A default Time is the 1970 epoch, as ValueKinds shows, so year 1 has to be set by hand here.
  r.at = sys_days(1y / 1 / 1);
  EXPECT_EQ(
      Marshal(r),
      R"({"name":"","count":0,"u":0,"port":0,"on":false,"d":0,"f":0,"maybe":null,)"
      R"("tags":[],"nums":[],"trio":[0,0,0],"m":{},"raw_bytes":"","at":"0001-01-01T00:00:00Z",)"
      R"("extra":null,"inner":{"n":0},"opt_inner":null,"items":[],"by":{},"default":"",)"
      R"("splash-tls":""})");
}

// The default record leaves just the unlisted key. The second half uses the smallest values that
// still count as present: a list holding one empty string, a map with an empty key, and an
// optional holding a default Inner. Emptiness is judged on the container or optional itself, not
// on what is inside it.
TEST(JsonWrite, OmitEmpty) {
  jt::Sparse s;
  EXPECT_EQ(Marshal(s), R"({"kept":""})");
  s.text = "t";
  s.list = {""};
  s.map = {{"", ""}};
  s.bytes = {0};
  s.number = -1;
  s.real = 0.5;
  s.flag = true;
  s.opt = Inner{};
  s.raw.text = "[]";
  EXPECT_EQ(Marshal(s),
            R"({"text":"t","list":[""],"map":{"":""},"bytes":"AA==","number":-1,"real":0.5,)"
            R"("flag":true,"opt":{"n":0},"raw":[],"kept":""})");
}

// The first text lacks both crit and reason, although each is named in a different list. The
// second fills them and shows the base members still standing ahead of dev.
TEST(JsonWrite, EmbeddedBaseFirstWithItsOwnOmitList) {
  jt::Request r;
  r.op = "leave";
  r.dev = "dev_1";
  EXPECT_EQ(Marshal(r), R"({"op":"leave","dev":"dev_1"})");
  r.crit = {"x"};
  r.reason = "gone";
  EXPECT_EQ(Marshal(r), R"({"op":"leave","crit":["x"],"dev":"dev_1","reason":"gone"})");
}

TEST(JsonWrite, ValueKinds) {
  struct Case {
    std::string got, want;
  };
  std::unordered_map<std::string, int> um{{"zeta", 1}, {"alpha", 2}, {"mid", 3}};
  // Each Marshal call runs while this table is built, before the first comparison. Map keys sort
  // by byte value, so "B" precedes "a", but a parsed object keeps its source order and writes "b"
  // before "a". Raw text that is not exactly one JSON value becomes null instead of spoiling the
  // surrounding document.
  const Case cases[] = {
      {Marshal(Bytes{}), R"("")"},
      {Marshal(Bytes{0}), R"("AA==")"},
      {Marshal(Bytes{0, 1}), R"("AAE=")"},
      {Marshal(Bytes{0, 1, 2}), R"("AAEC")"},
      {Marshal(ToBytes("hello world")), R"("aGVsbG8gd29ybGQ=")"},
      {Marshal(Time{}), R"("1970-01-01T00:00:00Z")"},
      {Marshal(Time{1us}), R"("1970-01-01T00:00:00.000001Z")"},
      {Marshal(um), R"({"alpha":2,"mid":3,"zeta":1})"},
      {Marshal(std::map<std::string, int>{{"b", 1}, {"B", 2}, {"a", 3}}), R"({"B":2,"a":3,"b":1})"},
      {Marshal(std::map<std::string, int>{{"<&>", 1}}), R"({"\u003c\u0026\u003e":1})"},
      {Marshal(std::optional<std::string>()), "null"},
      {Marshal(std::vector<std::optional<int>>{1, std::nullopt}), "[1,null]"},
      {Marshal(std::vector<std::vector<int>>{{}, {1}}), "[[],[1]]"},
      {Marshal(RawJson{}), "null"},
      {Marshal(RawJson{" \n{ \"a\" :\t[ 1 , \"x y\\\" <\" ] }\n"}), R"({"a":[1,"x y\" \u003c"]})"},
      {Marshal(RawJson{"\"\u2028\""}), R"("\u2028")"},
      {Marshal(RawJson{"{"}), "null"},       // not JSON
      {Marshal(RawJson{"1 2"}), "null"},     // two values
      {Marshal(RawJson{"1e400"}), "1e400"},  // number text kept
      {Marshal(*Parse(R"({"b":[1.5,-1,18446744073709551615,null,true],"a":"<"})")),
       R"({"b":[1.5,-1,18446744073709551615,null,true],"a":"\u003c"})"},
      {Marshal(jt::Paint{{0x00ff80}, {{1}, {0xabcdef}}, "p"}),
       R"({"fg":"#00ff80","more":["#000001","#abcdef"],"label":"p"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonWrite, IPAddresses) {
  struct Net {
    IPAddr addr;
    IPPrefix net;
    std::optional<IPAddr> gw;
  };
  Net n;
  // A default address has no textual form and is written as an empty string, not as null.
  EXPECT_EQ(Marshal(std::vector<IPAddr>{IPAddr()}), R"([""])");
  n.addr = *IPAddr::Parse("fd00::1");
  n.net = *IPPrefix::Parse("10.1.0.0/16");
  std::string want = R"({"addr":"fd00::1","net":"10.1.0.0/16","gw":null})";
  // Net has no description to drive a codec, so the object is put together by hand. Each Key is
  // followed by one value, and an absent gw still needs its Write call, which supplies the null.
  Writer w;
  w.BeginObject();
  w.Key("addr");
  Write(w, n.addr);
  w.Key("net");
  Write(w, n.net);
  w.Key("gw");
  Write(w, n.gw);
  w.EndObject();
  EXPECT_EQ(w.str(), want);
}

// The caller passes no commas or colons, so the writer has to know when one is due, also after a
// nested container closes: the 2 following EndObject gets its comma. Compact strips the spacing of
// its argument, so " [ ] " arrives as [].
TEST(JsonWrite, WriterSeparators) {
  Writer w;
  w.BeginArray();
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.EndArray();
  w.Key("b");
  w.Raw("{\"x\":1}");
  w.EndObject();
  w.Int(2);
  w.Null();
  w.Compact(" [ ] ");
  w.EndArray();
  EXPECT_EQ(w.Take(), R"([{"a":[],"b":{"x":1}},2,null,[]])");
}

TEST(JsonParse, SyntaxErrorsReadLikeGo) {
  struct Case {
    std::string in, want;
  };
  // Input that ends inside a container or string reports an unexpected end, but a number, literal
  // or escape cut short is reported as if a space came next. Bytes from 0x80 up are named as the
  // code point of the same number, so 0xff shows as 'ÿ'. "01" fails after the top-level value
  // because 0 is already a complete number.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {"\xa0", R"(invalid character '\u00a0' looking for beginning of value)"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"[1e+x]", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {R"("\)", "invalid character ' ' in string escape code"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    // The fatal form is needed because error() is read on the next line, which makes sense just
    // for a failed result.
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().text(), c.want) << c.in;
  }
}

// Sets the limit from both sides: 10000 open brackets parse and can be written back, one more is
// refused. The message names an opening bracket, so the check fires on the way in, not at the end.
TEST(JsonParse, NestingLimit) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  auto v = Parse(ok);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(Marshal(*v), ok);
  auto deep = Parse(std::string(10001, '[') + std::string(10001, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "invalid character '[' exceeded max depth");
}

TEST(JsonParse, Values) {
  // The malformed bytes sit in an ordinary literal between the raw ones, since a raw literal would
  // keep \xff as four characters. The adjacent pieces join into one document.
  auto v = Parse(R"({"i":-9223372036854775808,"u":18446744073709551615,"big":18446744073709551616,)"
                 R"("one":1.0,"huge":1e400,"neg0":-0,"a":1,"a":2,)"
                 R"("s":"\u00e9\ud83d\ude00\/\ud800\u0041\udc00","bad":"x)"
                 "\xff\xed\xa0\x80"
                 R"("})");
  ASSERT_TRUE(v) << v.error().text();
  const auto& o = v->get_object();
  // The number type follows from spelling and size. Integers that fit int64 use it, larger ones up
  // to the uint64 limit use that, and 18446744073709551616, one past it, falls back to double. A
  // fraction forces double even in 1.0, and 1e400 becomes infinity without failing the parse.
  EXPECT_TRUE(o.at("i").is_int64());
  EXPECT_EQ(o.at("i").get_int64(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(o.at("u").is_uint64());
  EXPECT_EQ(o.at("u").get_uint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(o.at("big").is_double());
  EXPECT_TRUE(o.at("one").is_double());
  EXPECT_TRUE(std::isinf(o.at("huge").get_double()));
  EXPECT_TRUE(o.at("neg0").is_int64());
  EXPECT_EQ(o.at("a").get_int64(), 2);  // the last duplicate wins
  EXPECT_EQ(o.at("s").get_string(), "é😀/\uFFFDA\uFFFD");
  // Four malformed bytes follow the x, one from 0xff and three from the encoded surrogate, and
  // each is replaced separately.
  EXPECT_EQ(o.at("bad").get_string(), "x\uFFFD\uFFFD\uFFFD\uFFFD");
}

// Fields are filled beforehand so that a value left alone can be told from one reset to its
// default.
TEST(JsonDecode, LenientRules) {
  Rec r;
  r.name = "keep";
  r.count = 9;
  r.maybe = 4;
  r.tags = {"a", "b"};
  r.m = {{"a", 1}, {"b", 1}};
  r.opt_inner = Inner{1, "one"};
  ASSERT_TRUE(Unmarshal(R"({"unknown":{"x":[1]},"Count":5,"count":null,"maybe":null,)"
                        R"("tags":["c"],"m":{"b":2,"c":3},"opt_inner":{"n":2},"on":true,)"
                        R"("default":"d","splash-tls":"s","splash_tls":"no"})",
                        &r));
  EXPECT_EQ(r.name, "keep");                         // absent
  EXPECT_EQ(r.count, 9);                             // null, and "Count" is another name
  EXPECT_EQ(r.maybe, std::nullopt);                  // null empties an optional
  EXPECT_EQ(r.tags, std::vector<std::string>{"c"});  // replaced
  EXPECT_EQ(r.m, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}, {"c", 3}}));  // merged
  EXPECT_EQ(r.opt_inner, (Inner{2, "one"}));  // decoded into the value present
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.default_, "d");
  EXPECT_EQ(r.splash_tls, "s");

  // The same array goes through three steps. Two elements set the first two and zero the third, a
  // fourth element is dropped without an error, and null leaves the previous contents in place.
  std::array<int, 3> a{9, 9, 9};
  ASSERT_TRUE(Unmarshal("[1,2]", &a));
  EXPECT_EQ(a, (std::array<int, 3>{1, 2, 0}));
  ASSERT_TRUE(Unmarshal("[4,5,6,7]", &a));
  EXPECT_EQ(a, (std::array<int, 3>{4, 5, 6}));
  ASSERT_TRUE(Unmarshal("null", &a));
  EXPECT_EQ(a, (std::array<int, 3>{4, 5, 6}));
}

TEST(JsonDecode, IntegerPrecision) {
  struct Case {
    std::string in;
    int64_t i;
    uint64_t u;
  };
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992. Its presence for
  // both signed and unsigned fields shows that integers are decoded without that detour. Negative
  // zero is accepted even for the unsigned field.
  const Case cases[] = {
      {R"({"count":9223372036854775807,"u":18446744073709551615})", INT64_MAX, UINT64_MAX},
      {R"({"count":-9223372036854775808,"u":9007199254740993})", INT64_MIN, 9007199254740993u},
      {R"({"count":9007199254740993,"u":0})", 9007199254740993, 0},
      {R"({"count":-0,"u":-0})", 0, 0},
  };
  for (const Case& c : cases) {
    Rec r;
    ASSERT_TRUE(Unmarshal(c.in, &r)) << c.in;
    EXPECT_EQ(r.count, c.i) << c.in;
    EXPECT_EQ(r.u, c.u) << c.in;
  }
}

TEST(JsonDecode, TypeErrors) {
  struct Case {
    std::string in, want;
  };
  // A number is quoted in the message when the target is numeric but cannot hold it; for other
  // targets just its kind is named. Integers refuse 1.0 and 1e2 although the values are whole.
  // When an element fails, the type given is the element's, while the path stops at the field
  // without an index or map key.
  const Case cases[] = {
      {R"({"count":"x"})", "json: cannot unmarshal string into field Rec.count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field Rec.count of type int64"},
      {R"({"count":1.0})", "json: cannot unmarshal number 1.0 into field Rec.count of type int64"},
      {R"({"count":1e2})", "json: cannot unmarshal number 1e2 into field Rec.count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Rec.count of type int64"},
      {R"({"count":99999999999999999999})",
       "json: cannot unmarshal number 99999999999999999999 into field Rec.count of type int64"},
      {R"({"u":-1})", "json: cannot unmarshal number -1 into field Rec.u of type uint64"},
      {R"({"port":70000})",
       "json: cannot unmarshal number 70000 into field Rec.port of type uint16"},
      {R"({"trio":[1,2147483648]})",
       "json: cannot unmarshal number 2147483648 into field Rec.trio of type int"},
      {R"({"nums":[1, 2.50 ]})",
       "json: cannot unmarshal number 2.50 into field Rec.nums of type int64"},
      {R"({"f":1e39})", "json: cannot unmarshal number 1e39 into field Rec.f of type float32"},
      {R"({"d":-1e400})", "json: cannot unmarshal number -1e400 into field Rec.d of type float64"},
      {R"({"on":1})", "json: cannot unmarshal number into field Rec.on of type bool"},
      {R"({"name":true})", "json: cannot unmarshal bool into field Rec.name of type string"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into field Rec.tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into field Rec.tags of type string"},
      {R"({"m":[]})", "json: cannot unmarshal array into field Rec.m of type map[string]int64"},
      {R"({"m":{"a":{}}})", "json: cannot unmarshal object into field Rec.m of type int64"},
      {R"({"raw_bytes":7})",
       "json: cannot unmarshal number into field Rec.raw_bytes of type []uint8"},
      {R"({"at":5})", "json: cannot unmarshal number into field Rec.at of type time.Time"},
      {R"({"inner":5})", "json: cannot unmarshal number into field Rec.inner of type jt.Inner"},
      {R"({"items":{}})", "json: cannot unmarshal object into field Rec.items of type []jt.Inner"},
      // The record named is the innermost one; the keys run from the top.
      {R"({"inner":{"n":"x"}})",
       "json: cannot unmarshal string into field Inner.inner.n of type int64"},
      {R"({"items":[{"n":1},{"n":[]}]})",
       "json: cannot unmarshal array into field Inner.items.n of type int64"},
      {R"({"by":{"k":{"n":0.5}}})",
       "json: cannot unmarshal number 0.5 into field Inner.by.n of type int64"},
      {"[1]", "json: cannot unmarshal array into value of type jt.Rec"},
      {R"("x")", "json: cannot unmarshal string into value of type jt.Rec"},
  };
  // A fresh record for each case keeps one failed decode from affecting the next.
  for (const Case& c : cases) {
    Rec r;
    Status st = Unmarshal(c.in, &r);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().text(), c.want) << c.in;
  }
  // With no record around the failing value there is no field to name, so the message says "value"
  // instead.
  std::map<std::string, int64_t> m;
  Status st = Unmarshal(R"({"a":"x"})", &m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal string into value of type int64");
}

TEST(JsonDecode, TypeErrorKeepsDecodingAndReportsTheFirst) {
  Rec r;
  // Both count and on have the wrong kind, but just count is reported. The fields between and
  // after are still stored, and the bad element of nums leaves a zero in its slot, so later
  // elements keep their positions.
  Status st = Unmarshal(R"({"count":"x","name":"later","on":2,"nums":[1,"y",3]})", &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal string into field Rec.count of type int64");
  EXPECT_EQ(r.name, "later");
  EXPECT_EQ(r.nums, (std::vector<int64_t>{1, 0, 3}));

  // A syntax error anywhere stops everything before any field is set.
  Rec s;
  // The name comes before the point where the text breaks off. Finding it still empty shows that
  // the whole text is parsed before decoding begins.
  st = Unmarshal(R"({"name":"x","count":1,)", &s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unexpected end of JSON input");
  EXPECT_EQ(s.name, "");
}

TEST(JsonDecode, Base64) {
  struct Case {
    std::string in;
    std::optional<Bytes> want;
    std::string err;
  };
  // An unfinished group is reported at its first byte, so "AAA" gives 0, whereas "AA=" gives 3,
  // the place where the second pad should stand. In "AB==" the low four bits of B are left over
  // and dropped, leaving a single zero byte. The line breaks are JSON escapes here, which the
  // string parser turns into real ones for the decoder to skip.
  const Case cases[] = {
      {"", Bytes{}, ""},
      {"AA==", Bytes{0}, ""},
      {"AAE=", Bytes{0, 1}, ""},
      {"aGVsbG8gd29ybGQ=", ToBytes("hello world"), ""},
      {"+/8=", Bytes{0xfb, 0xff}, ""},
      {R"(AA\r\n==\n)", Bytes{0}, ""},
      {"AB==", Bytes{0}, ""},  // leftover bits are not checked
      {"A", std::nullopt, "illegal base64 data at input byte 0"},
      {"AA", std::nullopt, "illegal base64 data at input byte 0"},
      {"AAA", std::nullopt, "illegal base64 data at input byte 0"},
      {"AA=A", std::nullopt, "illegal base64 data at input byte 2"},
      {"AA=", std::nullopt, "illegal base64 data at input byte 3"},
      {"=AAA", std::nullopt, "illegal base64 data at input byte 0"},
      {"AAAA!", std::nullopt, "illegal base64 data at input byte 4"},
      {"AA==AA", std::nullopt, "illegal base64 data at input byte 4"},
      {"-_8=", std::nullopt, "illegal base64 data at input byte 0"},  // URL alphabet
  };
  for (const Case& c : cases) {
    Rec r;
    // The old content serves two checks: a valid empty string must replace it, and a failed decode
    // must leave it untouched.
    r.raw_bytes = {9};
    // The case text is spliced in without escaping, so each entry has to be valid inside a JSON
    // string.
    Status st = Unmarshal(R"({"raw_bytes":")" + c.in + R"("})", &r);
    if (c.want) {
      ASSERT_TRUE(st) << c.in << ": " << st.error().text();
      EXPECT_EQ(r.raw_bytes, *c.want) << c.in;
    } else {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().text(), c.err) << c.in;
      EXPECT_EQ(r.raw_bytes, Bytes{9}) << c.in;
    }
  }
}

TEST(JsonDecode, TimesAndCustomReadersStopAtTheirError) {
  Rec r;
  ASSERT_TRUE(Unmarshal(R"({"at":"2026-12-15T04:16:48.5+01:00"})", &r));
  // The offset is subtracted to reach UTC: 04:16:48.5 at +01:00 is 03:16:48.5.
  EXPECT_EQ(r.at, sys_days(2026y / 12 / 15) + 3h + 16min + 48s + 500ms);
  // Unlike a mismatch of kinds, an error from a time or custom reader ends the decode, so the name
  // after it stays empty. The expected text comes from the time parser itself, which shows that no
  // prefix is added.
  Status st = Unmarshal(R"({"at":"yesterday","name":"after"})", &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), ParseRFC3339("yesterday").error().text());
  EXPECT_EQ(r.name, "");

  jt::Paint p;
  ASSERT_TRUE(Unmarshal(R"({"fg":"#102030","more":["#000001"],"label":"l"})", &p));
  EXPECT_EQ(p, (jt::Paint{{0x102030}, {{1}}, "l"}));
  // p still holds the values of the successful decode. Its label stays "l" because the failure on
  // "red" comes before that key is reached.
  st = Unmarshal(R"({"more":["#000002","red"],"label":"after"})", &p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "color: want #rrggbb");
  EXPECT_EQ(p.label, "l");
}

TEST(JsonDecode, RawJsonIsVerbatim) {
  struct Case {
    std::string in, want;
  };
  // Space around the value is cut off but space inside it is kept. Digits beyond integer range and
  // a lone surrogate escape survive because the text is copied, not rebuilt from a parsed value.
  // With a repeated key, the text of the last one is taken.
  const Case cases[] = {
      {R"({"extra": { "a" : 1.0 } })", R"({ "a" : 1.0 })"},
      {R"({"extra":1,"extra":[2, 3]})", "[2, 3]"},
      {R"({"extra":12345678901234567890123})", "12345678901234567890123"},
      {R"({"extra":"\u00e9\ud800"})", R"("\u00e9\ud800")"},
  };
  for (const Case& c : cases) {
    Rec r;
    ASSERT_TRUE(Unmarshal(c.in, &r)) << c.in;
    EXPECT_EQ(r.extra.text, c.want) << c.in;
  }
  // Deeper: inside arrays and maps, and a key spelt with an escape.
  std::map<std::string, std::vector<RawJson>> m;
  // The escaped key decodes to "a", so source text has to be matched to members by decoded name,
  // not by the bytes of the key.
  ASSERT_TRUE(Unmarshal(R"({"x":[0], "\u0061" : [ {"k": 1e2}, true ]})", &m));
  ASSERT_EQ(m["a"].size(), 2u);
  EXPECT_EQ(m["a"][0].text, R"({"k": 1e2})");
  EXPECT_EQ(m["a"][1].text, "true");
  EXPECT_EQ(m["x"][0].text, "0");

  // From a parsed value there is no source text: the value is re-written.
  Rec r;
  // Parsing has already turned 1.0 into a double, so it comes back as 1, without the spacing and
  // with < escaped.
  ASSERT_TRUE(FromValue(*Parse(R"({"extra": { "a" : 1.0, "b":"<" } })"), &r));
  EXPECT_EQ(r.extra.text, R"({"a":1,"b":"\u003c"})");
  // The same loss reaches error messages: Unmarshal would quote 1.0 here, while this path can just
  // say 1.
  Status st = FromValue(*Parse(R"({"count":1.0})"), &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "json: cannot unmarshal number 1 into field Rec.count of type int64");
}

TEST(JsonDecode, CustomReaderQuotesTheValueAsWritten) {
  struct Case {
    std::string in, want;
  };
  // The quoted text has to belong to the element that failed, so 1e1 is picked from the middle of
  // the list. -0 parses as integer zero and fails the range test, yet is still quoted with its
  // sign.
  const Case cases[] = {
      {R"({"first":2.0})", "level 2.0: 1-9"},
      {R"({"first":3,"more":[4, 1e1, 5]})", "level 1e1: 1-9"},
      {R"({"more":[ {"a" : 1} ]})", R"(level {"a" : 1}: 1-9)"},
      {R"({"first":-0})", "level -0: 1-9"},
  };
  for (const Case& c : cases) {
    jt::Levels l;
    Status st = Unmarshal(c.in, &l);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().text(), c.want);
  }
  jt::Levels l;
  ASSERT_TRUE(Unmarshal(R"({"first":3,"more":[4,9]})", &l));
  EXPECT_EQ(l.more.size(), 2u);
  EXPECT_EQ(l.more[1].n, 9);
  // From a parsed value the text is re-written.
  Status st = FromValue(*Parse(R"({"first":2.0})"), &l);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "level 2: 1-9");
}

TEST(JsonDecode, EmbeddedBaseAndAnyValues) {
  jt::Request q;
  ASSERT_TRUE(Unmarshal(R"({"op":"leave","crit":["a"],"dev":"d","reason":"r"})", &q));
  EXPECT_EQ(q.op, "leave");
  EXPECT_EQ(q.crit, std::vector<std::string>{"a"});
  EXPECT_EQ(q.dev, "d");
  EXPECT_EQ(q.reason, "r");
  // op is declared in Common, yet the message names Request: base members count as fields of the
  // record that embeds them.
  Status st = Unmarshal(R"({"op":1})", &q);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "json: cannot unmarshal number into field Request.op of type string");

  jt::Loose l;
  ASSERT_TRUE(Unmarshal(R"({"any":{"z":[1,"<"],"a":null},"counts":{"b":2,"a":1}})", &l));
  // "z" stays ahead of "a" in the free-form value, while the unordered map comes out sorted.
  EXPECT_EQ(Marshal(l), R"({"any":{"z":[1,"\u003c"],"a":null},"counts":{"a":1,"b":2}})");
}

// Uses values likely to be lost on the way: integer limits, characters that need escapes, empty
// strings in lists, and fields that would be omitted. The second Marshal checks the text as well
// as the values.
TEST(JsonDecode, RoundTrip) {
  Rec r;
  r.name = "n\u2028<\x01";
  r.count = INT64_MIN;
  r.u = UINT64_MAX;
  r.port = 1;
  r.on = true;
  r.d = 1e-7;
  r.f = 3.25f;
  // A present zero has to stay distinct from an absent optional, which is written as null.
  r.maybe = 0;
  r.tags = {"", "t"};
  r.nums = {1, -1};
  r.trio = {3, 2, 1};
  r.m = {{"k", 1}};
  r.raw_bytes = {0, 255, 7};
  r.at = sys_days(1999y / 1 / 2) + 123456us;
  // Already in compact form, because Marshal would strip spacing and the comparison of extra would
  // then fail.
  r.extra.text = R"({"a":[1,2.5]})";
  r.inner = {1, "x"};
  r.opt_inner = Inner{};
  r.items = {{1, ""}, {2, "b"}};
  r.by = {{"z", {3, "c"}}};
  r.default_ = "d";
  r.splash_tls = "s";
  std::string text = Marshal(r);
  Rec back;
  ASSERT_TRUE(Unmarshal(text, &back)) << text;
  EXPECT_EQ(back, r);
  EXPECT_EQ(Marshal(back), text);
}

// The exact spelling wins wherever it stands; else the last spelling that
// differs only in ASCII letter case; other letters never fold.
TEST(JsonFoldedMember, ExactElseTheLastFolded) {
  struct Case {
    const char* doc;
    const char* key;
    const char* want;  // the member's string value; nullptr: none
  };
  // In the first case the exact "name" stands between two other spellings and still wins, so the
  // search cannot settle for the last folded match. Lengths have to agree, which rules out "nam"
  // and "names". In the ä case the letter is not treated as a form of A.
  const Case cases[] = {
      {R"({"Name":"a","name":"b","NAME":"c"})", "name", "b"},
      {R"({"name":"b","NAME":"c"})", "name", "b"},
      {R"({"Name":"a","NAME":"c"})", "name", "c"},
      {R"({"name":"a","name":"b"})", "name", "b"},
      {R"({"nam":"a","names":"b"})", "name", nullptr},
      {R"({"n\u00e4me":"a"})", "nAme", nullptr},
      {R"({"lan_IFACE":"a"})", "lan_iface", "a"},
      {"{}", "name", nullptr},
  };
  for (const Case& c : cases) {
    Result<boost::json::value> v = Parse(c.doc);
    ASSERT_TRUE(v) << c.doc;
    const boost::json::value* got = FoldedMember(v->get_object(), c.key);
    // A null want expects no match, and the loop moves on before the code below dereferences the
    // result.
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.doc;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.doc;
    EXPECT_EQ(got->get_string(), c.want) << c.doc;
  }
}

}  // namespace
}  // namespace korvel::json

// Covers empty containers, brackets and commas inside a string, and a string ending in an escaped
// backslash. In the nested case the 2 and 3 sit at depth three, so with a two-space unit they get
// six spaces.
TEST(JsonIndent, LaysOutLikeGo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({})", "{}"},
      {R"({"a":[],"b":{}})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {R"({"ok":false,"error":"x: \"y\", {z}"})",
       "{\n  \"ok\": false,\n  \"error\": \"x: \\\"y\\\", {z}\"\n}"},
      {R"([1,{"k":[2,3]}])", "[\n  1,\n  {\n    \"k\": [\n      2,\n      3\n    ]\n  }\n]"},
      {R"({"s":"a\\"})", "{\n  \"s\": \"a\\\\\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(korvel::json::Indent(c.in, "  "), c.want) << c.in;
}
