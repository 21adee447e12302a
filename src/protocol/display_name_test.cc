/*
 * Pins down the display-name rules by their exact refusal reasons, then the folding helpers by
 * their output. Most cases sit in one table run through Reason, which turns a verdict into a short
 * string. The product flag has its own test because the table runs with it off.
 */
#include "protocol/display_name.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::protocol {
namespace {

// Returns "" for an accepted name, else the reason without the common prefix. It also checks the
// error kind and that prefix, so table rows need to state only the part that differs.
std::string Reason(std::string_view name, bool allowProduct = false) {
  Status s = ValidDisplayName(name, allowProduct);
  if (s) return "";
  EXPECT_TRUE(Is(s.error(), kErrDisplayNameRefused)) << s.error().text();
  std::string prefix = "trust: display_name refused: ";
  EXPECT_EQ(s.error().text().substr(0, prefix.size()), prefix);
  return s.error().text().substr(prefix.size());
}

TEST(DisplayName, Table) {
  struct Case {
    std::string name;
    std::string reason;  // empty: accepted
  };
  // A name such as "\xEF\xBC\xA1" "cme" is split in two because a hex escape takes as many hex
  // digits as follow: the c would be read as part of the last byte. Keep the split when adding
  // names whose next letter is a to f or a digit.
  const Case cases[] = {
      {"A", ""},
      {std::string(64, 'a'), ""},
      {std::string(65, 'a'), "65 characters (1 to 64)"},
      {"", "0 characters (1 to 64)"},
      {std::string(63, 'a') + "\xC3\xA9", ""},  // 64 code points, 65 bytes
      {"Acme Corp", ""},
      {"Acme  Corp", "leading, trailing or repeated spaces"},
      {" Acme", "leading, trailing or repeated spaces"},
      {"Acme ", "leading, trailing or repeated spaces"},
      {"Acme\n", "leading, trailing or repeated spaces"},
      {"\xEF\xBC\xA1"
       "cme",
       "not in NFKC form (full-width, mathematical, circled or other "
       "compatibility characters)"},  // full-width A
      {"\xE2\x93\x90"
       "cme",
       "not in NFKC form (full-width, mathematical, circled or other "
       "compatibility characters)"},  // circled a
      {"Acme\xC2\xA0"
       "Corp",
       "not in NFKC form (full-width, mathematical, circled or other "
       "compatibility characters)"},  // no-break space
      {"Acme\xE3\x80\x80"
       "Corp",
       "not in NFKC form (full-width, mathematical, circled or other "
       "compatibility characters)"},  // ideographic space
      {"Acme\tCorp", "whitespace U+0009 (only U+0020)"},
      {"Acme\xE2\x80\x8B"
       "Corp",
       "control or format character U+200B (bidi, zero-width or invisible)"},
      {"Acme\xE2\x80\x8F", "control or format character U+200F (bidi, zero-width or invisible)"},
      {"Acme\x01", "control or format character U+0001 (bidi, zero-width or invisible)"},
      {"Acme\xEE\x80\x80", "control or format character U+E000 (bidi, zero-width or invisible)"},
      {"Acme\xCD\xB8", "unassigned character U+0378"},
      {"Acme \xE2\x9C\x94", "a check-mark symbol (U+2714) could pass for the verified mark"},
      {"Acme \xE2\x88\x9A", "a check-mark symbol (U+221A) could pass for the verified mark"},
      {"Acme\xEF\xBF\xBD", "not UTF-8"},
      {"Acme\xFF", "not UTF-8"},
      {"\xED\xA0\x80", "not UTF-8"},  // an encoded surrogate
      {"2024-01", ""},
      {"!!! ???", "no letter or digit"},
      {"+-*/", "no letter or digit"},
      {"Acm\xD0\xB5", "mixed scripts (a name is written in one script)"},    // Cyrillic ie
      {"\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x82\xBF\xE3\x83\xAF\xE3\x83\xBC", ""},  // Han + Katakana
      {"Tokyo \xE6\x9D\xB1\xE4\xBA\xAC", "mixed scripts (a name is written in one script)"},
      {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 2024!", ""},  // Cyrillic with Common
      {"Krvl.net",
       "it claims the short zone domain krvl.net; only the registry-checked handle may"},
      {"Korvel Net",
       "it claims the name of korvel.net or Korvel Networks; only the registry-checked handle "
       "may"},
      {"Korvel Networks Ltd",
       "it claims the name of korvel.net or Korvel Networks; only the registry-checked handle "
       "may"},
      {"Korvel Ops", ""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the name is printed to tell which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(Reason(c.name), c.reason) << c.name;
}

// The same product name that the table refuses passes with the flag set, whereas the short zone
// domain gives the same reason either way.
TEST(DisplayName, ProductFlag) {
  EXPECT_EQ(Reason("Korvel Net", true), "");
  EXPECT_EQ(Reason("Krvl.net", true),
            "it claims the short zone domain krvl.net; only the registry-checked handle may");
}

TEST(DisplayName, SkeletonFolds) {
  // Cyrillic o in place of the Latin letter still folds to the product name.
  EXPECT_EQ(Skeleton("K\xD0\xBErvel.Net"), "korvelnet");
  // The full-width K isn't in the look-alike table. NFKC turns it into a plain K, which is then
  // lowered, and the hyphen and exclamation mark are dropped.
  EXPECT_EQ(Skeleton("\xEF\xBC\xAB"
                     "orvel-net!"),
            "korvelnet");  // full-width K folds by NFKC
  // Greek alpha and nu fold to a and v, the space goes and the digit stays.
  EXPECT_EQ(Skeleton("\xCE\xB1\xCE\xBD 1"), "av1");
  EXPECT_EQ(Skeleton(" .-_ "), "");
}

TEST(DisplayName, SimpleLower) {
  EXPECT_EQ(SimpleLower("AbC"), "abc");
  // U+00C4 becomes U+00E4, which shows that lowering reaches past ASCII. The literal is split to
  // keep the X visibly apart from the byte escapes.
  EXPECT_EQ(SimpleLower("\xC3\x84"
                        "X"),
            "\xC3\xA4"
            "x");
}

}  // namespace
}  // namespace korvel::protocol
