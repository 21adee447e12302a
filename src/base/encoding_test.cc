/*
 * Runs fixed texts through the codecs in both directions and pins what the decoders refuse. The
 * first test walks tables of plain and encoded pairs, deriving the unpadded and lower-case forms
 * from the padded upper-case text. The later tests take up alphabets, strictness, spare bits and
 * hex digits. Decoders return an optional, so comparing a result with Bytes also checks that it
 * holds a value.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

struct Vector {
  std::string_view plain, encoded;
};

// RFC 4648 section 10.
TEST(EncodingTest, Rfc4648Vectors) {
  const Vector b64[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const auto& v : b64) {
    EXPECT_EQ(StdB64Encode(AsBytes(v.plain)), v.encoded);
    EXPECT_EQ(StdB64Decode(v.encoded), ToBytes(v.plain)) << v.encoded;
    // The unpadded form is the padded one cut at its first "=". Where there is none, find gives
    // npos and substr keeps the whole text, so "Zm9v" stays as it is.
    std::string raw(v.encoded.substr(0, v.encoded.find('=')));
    EXPECT_EQ(StdB64RawEncode(AsBytes(v.plain)), raw);
    EXPECT_EQ(StdB64RawDecode(raw), ToBytes(v.plain)) << raw;
    EXPECT_EQ(B64UrlEncode(v.plain), raw);
    EXPECT_EQ(B64UrlDecode(raw), ToBytes(v.plain)) << raw;
    EXPECT_EQ(B64UrlPaddedDecode(v.encoded), ToBytes(v.plain)) << v.encoded;
  }
  const Vector b32[] = {{"", ""},
                        {"f", "MY======"},
                        {"fo", "MZXQ===="},
                        {"foo", "MZXW6==="},
                        {"foob", "MZXW6YQ="},
                        {"fooba", "MZXW6YTB"},
                        {"foobar", "MZXW6YTBOI======"}};
  for (const auto& v : b32) {
    EXPECT_EQ(Base32Encode(AsBytes(v.plain), true), v.encoded);
    std::string raw(v.encoded.substr(0, v.encoded.find('=')));
    EXPECT_EQ(Base32Encode(AsBytes(v.plain)), raw);
    std::string lower = raw;
    // The digits 2 to 7 have no case, so only letters change: "MZXW6" becomes "mzxw6".
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(Base32EncodeLower(AsBytes(v.plain)), lower);
    EXPECT_EQ(Base32Decode(v.encoded), ToBytes(v.plain)) << v.encoded;
    EXPECT_EQ(Base32Decode(raw), ToBytes(v.plain)) << raw;
  }
  EXPECT_EQ(HexEncode("foobar"), "666f6f626172");
}

TEST(EncodingTest, B64UrlUsesTheUrlAlphabet) {
  // The 24 bits split into the six-bit values 62, 63, 62, 63, the two places where the standard
  // and URL alphabets differ.
  const Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(B64UrlEncode(b), "-_-_");
  EXPECT_EQ(StdB64Encode(b), "+/+/");
  EXPECT_EQ(B64UrlDecode("-_-_"), b);
}

TEST(EncodingTest, B64UrlDecodeIsStrict) {
  struct Case {
    std::string_view in;
    // None means the input must be refused.
    std::optional<std::string_view> want;
  };
  // "f" is 0x66, so "Zg" carries its eight bits and then four zero bits. In "Zh" the last of those
  // four is 1, so it is no second spelling of "f".
  const Case cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\nYmFy", "foobar"},  // line feed skipped
      {"\r\nZm9v\r\nYmFy\r\n", "foobar"},
      {"Zg", "f"},
      {"Zg=", std::nullopt},  // padding refused anywhere
      {"Zg==", std::nullopt},
      {"Z=g", std::nullopt},
      {"Zh", std::nullopt},   // non-zero leftover bits
      {"Zm9", std::nullopt},  // "9" leaves bits 01
      {"Zm8", "fo"},
      {"Zm9vY", std::nullopt},  // one character cannot hold a byte
      {"Zm+v", std::nullopt},   // standard alphabet
      {"Zm/v", std::nullopt},
      {"Zm9v YmFy", std::nullopt},  // blanks are not skipped
      {"Zm9v\tYmFy", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = B64UrlDecode(c.in);
    if (c.want) {
      // Ends the test on a refusal, since *got below needs a value.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(AsText(*got), *c.want) << c.in;
    } else {
      EXPECT_FALSE(got.has_value()) << c.in;
    }
  }
}

TEST(EncodingTest, PaddedDecodersNeedExactPadding) {
  // A group is four characters, so two data characters take exactly two "=", and padding ends the
  // text: a second padded group after it is refused.
  EXPECT_FALSE(StdB64Decode("Zg"));
  EXPECT_FALSE(StdB64Decode("Zg="));
  EXPECT_FALSE(StdB64Decode("Zg==="));
  EXPECT_FALSE(StdB64Decode("Zg==Zg=="));
  EXPECT_FALSE(StdB64Decode("Zh=="));  // strict: leftover bits
  EXPECT_FALSE(StdB64Decode("===="));
  EXPECT_FALSE(StdB64Decode("Zm-v"));
  EXPECT_EQ(StdB64Decode("Zm9v\r\nYg=="), ToBytes("foob"));
  EXPECT_FALSE(StdB64RawDecode("Zg=="));
  EXPECT_FALSE(B64UrlPaddedDecode("Zg"));
  // Two characters need six "=" to fill a group of eight. Five are refused, though no padding at
  // all would do.
  EXPECT_FALSE(Base32Decode("MY====="));  // wrong padding length
  EXPECT_FALSE(Base32Decode("MZX"));      // 15 bits: no whole byte plus short spare
  EXPECT_FALSE(Base32Decode("my"));       // upper case only
  EXPECT_FALSE(Base32Decode("M1"));
}

TEST(EncodingTest, Crockford) {
  Bytes ones(16, 0xFF);
  // 128 bits give 25 characters of five ones; the last three ones are filled up with two zero bits
  // to 11100, which is 28, the "W".
  EXPECT_EQ(CrockfordEncode(ones), std::string(25, 'Z') + "W");
  EXPECT_EQ(CrockfordEncode(Bytes(16, 0)), std::string(26, '0'));
  // 80 bits make exactly 16 characters, with no spare bits.
  const Bytes b = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32};
  std::string enc = CrockfordEncode(b);
  EXPECT_EQ(enc, "04HMASW9NF6YY41J");
  EXPECT_EQ(CrockfordDecode(enc), b);
  std::string lower = enc;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(CrockfordDecode(lower), b);
  // The first four start with letters the alphabet leaves out; the lone "0" carries five bits, too
  // few for a byte.
  for (std::string_view bad : {"I0", "L0", "O0", "U0", "0"})
    EXPECT_FALSE(CrockfordDecode(bad)) << bad;
}

TEST(EncodingTest, HexDecode) {
  EXPECT_EQ(HexDecode("00ffAb"), (Bytes{0x00, 0xff, 0xab}));
  // Empty text succeeds with no bytes; it is not a refusal.
  EXPECT_EQ(HexDecode(""), Bytes{});
  EXPECT_FALSE(HexDecode("abc"));
  // The lengths are even from here on, so it is the digits that are refused.
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_FALSE(HexDecode("0g"));
  EXPECT_FALSE(HexDecode("\xc3\xa9"));  // bytes above 0x7f are no digits either
}

// Only the ten digits and a-f: upper case, the neighbours of each range
// and bytes above 0x7f are refused.
TEST(EncodingTest, IsLowerHex) {
  EXPECT_TRUE(IsLowerHex("0123456789abcdef"));
  EXPECT_TRUE(IsLowerHex(""));
  // "/" and ":" sit just outside 0-9, "`" and "g" just outside a-f.
  for (std::string_view bad : {"A", "F", "g", "/", ":", "`", " 0", "\xc3\xa9"})
    EXPECT_FALSE(IsLowerHex(bad)) << bad;
  EXPECT_TRUE(IsLowerHex(std::string(64, 'f'), 64));
  // The digits are all good here; the length alone decides.
  EXPECT_FALSE(IsLowerHex(std::string(63, 'f'), 64));
  EXPECT_FALSE(IsLowerHex(std::string(65, 'f'), 64));
}

}  // namespace
}  // namespace korvel
