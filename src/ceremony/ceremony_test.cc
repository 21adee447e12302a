#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/encoding.h"
#include "base/sha256.h"
#include "ceremony/emergency.h"
#include "ceremony/setid.h"

namespace korvel::ceremony {
namespace {

TEST(SetID, UpperHexWithHyphenOverKindAndKey) {
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  // The digest's first four bytes, computed here from the raw input.
  std::string input = "korvel/1/share-set\nemergency\n" + std::string(AsText(key));
  std::string hex = Sha256Hex(input).substr(0, 8);
  std::string want;
  for (char ch : hex) want += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  want.insert(4, "-");

  std::string got = SetID(KeyKind::kEmergency, key);
  EXPECT_EQ(got, want);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[4], '-');
  for (char ch : got) EXPECT_TRUE(ch == '-' || std::isdigit(ch) || (ch >= 'A' && ch <= 'F'));
  // The kind is part of the input: another kind names another set.
  EXPECT_NE(SetID(KeyKind::kRoot, key), got);
  key[31] ^= 1;
  EXPECT_NE(SetID(KeyKind::kEmergency, key), got);
}

TEST(EmergencyMessage, LengthPrefixedFieldsWithUpperCaseSet) {
  std::string m = EmergencyMessage("org_a", "kid-1", "1a2b-3c4d");
  std::string want;
  auto field = [&](std::string_view s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    want += static_cast<char>(n >> 24);
    want += static_cast<char>((n >> 16) & 0xff);
    want += static_cast<char>((n >> 8) & 0xff);
    want += static_cast<char>(n & 0xff);
    want += s;
  };
  field("korvel/1/owner-emergency");
  field("org_a");
  field("kid-1");
  field("1A2B-3C4D");
  EXPECT_EQ(m, want);
  EXPECT_EQ(want.substr(0, 4), std::string("\0\0\0\x18", 4));  // the 24-byte label
  EXPECT_EQ(EmergencyMessage("org_a", "kid-1", "1A2B-3C4D"), m);
  // Moving a byte between fields changes the message.
  EXPECT_NE(EmergencyMessage("org_ak", "id-1", "1A2B-3C4D"), m);
}

}  // namespace
}  // namespace korvel::ceremony
