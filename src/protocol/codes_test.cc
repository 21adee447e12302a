/*
 * Checks that generated codes have the shown form, that differing typings give one canonical text
 * and digest, and that bad input gives kErrMalformedCode from both functions.
 */
#include "protocol/codes.h"

#include <gtest/gtest.h>

namespace korvel::protocol {
namespace {

TEST(Codes, GeneratedForm) {
  for (int i = 0; i < 200; ++i) {
    std::string code = GenerateCode();
    ASSERT_EQ(code.size(), 14u);
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(code[9], '-');
    // Hyphens sit at 4 and 9, so the groups start at 0, 5 and 10.
    std::string bare = code.substr(0, 4) + code.substr(5, 4) + code.substr(10, 4);
    EXPECT_EQ(*NormalizeCode(code), bare);
    for (char c : bare) EXPECT_NE(kCodeAlphabet.find(c), std::string_view::npos);
  }
}

TEST(Codes, TypedFormsNormalise) {
  const std::string canon = "0123ABCD1XYZ";
  const Digest want = Sha256(canon);
  for (std::string_view typed :
       {"0123-ABCD-1XYZ", "0123abcd1xyz", "0123 ABCD 1XYZ", "o123-abcd-ixyz", "O123-ABCD-LXYZ",
        "-0123--abcd 1xyz- ", "  0-1-2-3-a-b-c-d-1-x-y-z",
        "0123ABCD\xC4\xB1XYZ" /* dotless i upper-cases to I */}) {
    Result<std::string> n = NormalizeCode(typed);
    ASSERT_TRUE(n) << typed;
    EXPECT_EQ(*n, canon) << typed;
    EXPECT_EQ(*HashCode(typed), want) << typed;
  }
}

TEST(Codes, Malformed) {
  // These cover characters outside the alphabet, a tab, 11 and 13 characters, empty text, an
  // invalid UTF-8 byte, and sharp s, which has no simple upper-case mapping and so stays
  // non-ASCII.
  for (std::string_view typed :
       {"0123-ABCD-UXYZ", "0123\tABCD1XYZ", "0123_ABCD1XYZ", "0123-ABCD-1XY", "0123-ABCD-1XYZ0", "",
        "0123-ABCD-1XY\xFF", "0123ABCD1XY\xC3\x9F"}) {
    Result<std::string> n = NormalizeCode(typed);
    ASSERT_FALSE(n) << typed;
    EXPECT_TRUE(Is(n.error(), kErrMalformedCode));
    EXPECT_EQ(n.error().text(), "protocol: malformed join code");
    EXPECT_TRUE(Is(HashCode(typed).error(), kErrMalformedCode));
  }
}

}  // namespace
}  // namespace korvel::protocol
