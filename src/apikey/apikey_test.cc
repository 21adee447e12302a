/*
 * Tests the token form, the hash match, the scope rule and the address list with values built in
 * place. Token assembles a valid key, and the refusal tests alter one aspect of it at a time.
 */
#include "apikey/apikey.h"

#include <gtest/gtest.h>

#include "base/sha256.h"

namespace korvel::apikey {
namespace {

// A well-formed token around the given id and secret.
std::string Token(std::string id = "abcdefghijklmnop", std::string secret = std::string(52, 'q')) {
  // With the defaults this is 4 + 16 + 1 + 52 = 73 characters, and Check adds 7 to reach 80.
  std::string body = std::string(kPrefix) + id + "_" + secret;
  return body + Check(body);
}

// Pins the CRC and the encoding together: the CRC-32 of "abc" is 0x352441C2, whose first five-bit
// groups 6, 20, 18, 4, 3, 16, 16 spell "gusedqq".
TEST(ApiKeyCheck, KnownValue) { EXPECT_EQ(Check("abc"), "gusedqq"); }

TEST(ApiKeyParse, WellFormedTokenYieldsItsId) {
  const std::string t =
      Token("a2b3c4d5e6f7g_h7", "secret_with_underscores_" + std::string(28, 'z'));
  ASSERT_EQ(t.size(), 80u);
  EXPECT_EQ(Parse(t), "a2b3c4d5e6f7g_h7");
}

// The altered bodies get a fresh, correct check, so only the rule being tested can refuse them.
TEST(ApiKeyParse, MalformedTokensAreRefused) {
  const std::string good = Token();
  std::string other_prefix = "abc_" + good.substr(4, 69);
  other_prefix += Check(other_prefix);
  std::string upper = good.substr(0, 73);
  upper[5] = 'B';
  upper += Check(upper);
  std::string no_sep = good.substr(0, 73);
  // Index 20 is the separator after the 4-character prefix and the 16-character id.
  no_sep[20] = 'a';
  no_sep += Check(no_sep);
  std::string non_ascii = good.substr(0, 73);
  non_ascii[30] = '\xc3';
  non_ascii += Check(non_ascii);
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"79 characters", good.substr(0, 79)},
      {"81 characters", good + "a"},
      {"another prefix", other_prefix},
      {"upper-case letter", upper},
      {"no underscore at 20", no_sep},
      {"non-ASCII byte", non_ascii},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(Parse(c.token).has_value()) << c.name;
}

TEST(ApiKeyParse, CheckCoversEveryCharacterBeforeIt) {
  const std::string good = Token();
  for (size_t i = 0; i < 73; ++i) {
    std::string t = good;
    // Picks a different character that is still in the alphabet, so within id and secret nothing
    // but the check can refuse the token.
    t[i] = t[i] == 'q' ? 'r' : (t[i] == '_' ? 'a' : 'q');
    if (i == 3) t[i] = 'x';  // the prefix's underscore
    EXPECT_FALSE(Parse(t).has_value()) << "position " << i;
  }
  // The check is over the prefix too, not only id and secret.
  EXPECT_FALSE(Parse(good.substr(0, 73) + Check(good.substr(4, 69))).has_value());
  // Here the body stays intact and only the last check character changes.
  std::string bad_check = good;
  bad_check[79] = bad_check[79] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(Parse(bad_check).has_value());
}

TEST(ApiKeyMatches, ComparesTheWholeTokenHash) {
  const std::string t = Token();
  const Digest d = Sha256(t);
  EXPECT_TRUE(Matches(t, d));
  EXPECT_FALSE(Matches(Token("bbbbbbbbbbbbbbbb"), d));
  // 31 and 33 bytes: a stored hash of the wrong length is refused even though its first bytes
  // agree.
  Bytes shorter(d.begin(), d.end() - 1), longer(d.begin(), d.end());
  longer.push_back(0);
  EXPECT_FALSE(Matches(t, shorter));
  EXPECT_FALSE(Matches(t, longer));
}

TEST(ApiKeyNeedsIPs, WriteScopesAndAuditRead) {
  EXPECT_TRUE(NeedsIPs({"audit:read"}));
  EXPECT_TRUE(NeedsIPs({"requests:annotate"}));
  EXPECT_TRUE(NeedsIPs({"devices:read", "requests:file"}));
  EXPECT_FALSE(NeedsIPs({"devices:read", "requests:read"}));
  EXPECT_FALSE(NeedsIPs({}));
}

// Both helpers dereference without a test, so they are for valid literals only.
IPAddr Addr(std::string_view s) { return *IPAddr::Parse(s); }
IPPrefix Prefix(std::string_view s) { return *IPPrefix::Parse(s); }

TEST(ApiKeyAllowed, AllowList) {
  EXPECT_TRUE(Allowed({}, IPAddr()));
  EXPECT_TRUE(Allowed({}, Addr("192.0.2.1")));
  EXPECT_FALSE(Allowed({Prefix("10.0.0.0/8")}, IPAddr()));
  EXPECT_TRUE(Allowed({Prefix("10.0.0.0/8")}, Addr("::ffff:10.0.0.1")));
  EXPECT_FALSE(Allowed({Prefix("10.0.0.0/8")}, Addr("11.0.0.1")));
  // Families never cross: an IPv6 prefix covering the mapped range admits no IPv4 client.
  EXPECT_FALSE(Allowed({Prefix("::ffff:0:0/96")}, Addr("10.0.0.1")));
  // The zone is removed by the text form of Client, and the second prefix then matches: the list
  // is searched past its first entry.
  EXPECT_TRUE(Allowed({Prefix("192.0.2.0/24"), Prefix("fe80::/64")}, Client("fe80::1%eth0")));
}

TEST(ApiKeyClient, UnmapsAndDropsZones) {
  EXPECT_EQ(Client(Addr("::ffff:10.0.0.1")), Addr("10.0.0.1"));
  EXPECT_EQ(Client("::ffff:10.0.0.1%eth0"), Addr("10.0.0.1"));
  EXPECT_EQ(Client("fe80::1%eth0"), Addr("fe80::1"));
  EXPECT_EQ(Client(Addr("2001:db8::1")), Addr("2001:db8::1"));
  EXPECT_FALSE(Client("not an address").valid());
  // An invalid address stays invalid through unmapping, which Allowed relies on.
  EXPECT_FALSE(Client(IPAddr()).valid());
}

}  // namespace
}  // namespace korvel::apikey
