/*
 * Pins the approval challenge to a digest over bytes laid out by hand, then checks hash coverage,
 * the JSON form and the parsing of a request nonce. Approval() supplies the shared sample and
 * Field() builds the expected input without the code under test, so a change of layout there can't
 * also change the expectation.
 */
#include "auth/approval.h"

#include <gtest/gtest.h>

#include "auth/test_util.h"
#include "base/json.h"

namespace korvel::auth {
namespace {

using testing::Outcome;

// The hashes are unsorted and in mixed case, so a challenge that kept their order or folded case
// would miss the expected digest.
OwnerApproval Approval() {
  return {.id = "apr_1",
          .org = "org_a",
          .kind = "owner.rotate",
          .hashes = {"bbb", "aaa", "Abc"},
          .not_after = *ParseRFC3339("2026-05-01T12:00:00Z")};
}

// The challenge input written out by hand: 4-byte big-endian lengths.
std::string Field(std::string_view s) {
  // "org_a" becomes the bytes 00 00 00 05 and then its five letters.
  const uint32_t n = uint32_t(s.size());
  std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + std::string(s);
}

TEST(ApprovalChallenge, LayoutOrderAndTime) {
  // Hashes join in byte order: 'A' (0x41) sorts before 'a' (0x61), so "Abc" comes first.
  const Digest want =
      Sha256(Field("korvel/1/approval") + Field("org_a") + Field("apr_1") + Field("owner.rotate") +
             Field("2026-05-01T12:00:00Z") + Field("Abc,aaa,bbb"));
  OwnerApproval a = Approval();
  EXPECT_EQ(ApprovalChallenge(a), want);
  EXPECT_EQ(a.hashes, (std::vector<std::string>{"bbb", "aaa", "Abc"}));  // own order kept

  OwnerApproval b = a;
  b.hashes = {"Abc", "bbb", "aaa"};
  // 14:00:00.9 at +02:00 is 12:00:00.9 UTC; with the fraction dropped it gives the same time text.
  b.not_after = *ParseRFC3339("2026-05-01T14:00:00.9+02:00");
  b.assertion = ToBytes("takes no part");
  EXPECT_EQ(ApprovalChallenge(b), want);

  b.kind = "owner.bind";
  EXPECT_NE(ApprovalChallenge(b), want);
  OwnerApproval empty = a;
  empty.hashes.clear();
  // An empty list still contributes its field, four zero length bytes.
  EXPECT_EQ(ApprovalChallenge(empty),
            Sha256(Field("korvel/1/approval") + Field("org_a") + Field("apr_1") +
                   Field("owner.rotate") + Field("2026-05-01T12:00:00Z") + Field("")));
}

TEST(OwnerApproval, CoversAndJson) {
  const OwnerApproval a = Approval();
  EXPECT_TRUE(a.Covers("aaa"));
  EXPECT_FALSE(a.Covers("AAA"));
  EXPECT_FALSE(a.Covers("abc"));
  EXPECT_FALSE(a.Covers("aa"));

  EXPECT_EQ(json::Marshal(a),
            R"({"id":"apr_1","org":"org_a","kind":"owner.rotate","hashes":["bbb","aaa","Abc"],)"
            R"("not_after":"2026-05-01T12:00:00Z"})");
  OwnerApproval with = a;
  with.assertion = {1, 2, 3};
  const std::string text = json::Marshal(with);
  EXPECT_NE(text.find(R"("assertion":"AQID")"), std::string::npos) << text;
  OwnerApproval back;
  ASSERT_TRUE(json::Unmarshal(text, &back));
  EXPECT_EQ(back.assertion, with.assertion);
  EXPECT_EQ(ApprovalChallenge(back), ApprovalChallenge(a));
}

TEST(RequestChallenge, StrictBase64UrlOf16Bytes) {
  const std::string refusal = "passkey_challenge: the request nonce isn't 16+ bytes of base64url";
  // The leading six bits of 0xfb are 111110, or 62: '-' in the URL alphabet but '+' in the
  // standard one, so the two encodings differ.
  const Bytes sixteen(16, 0xfb);
  auto got = RequestChallenge(B64UrlEncode(sixteen));
  ASSERT_EQ(Outcome(got), "ok");
  EXPECT_EQ(*got, sixteen);
  EXPECT_EQ(Outcome(RequestChallenge(B64UrlEncode(Bytes(15, 1)))), refusal);
  EXPECT_EQ(Outcome(RequestChallenge(B64UrlEncode(sixteen) + "==")), refusal);
  EXPECT_EQ(Outcome(RequestChallenge(StdB64Encode(sixteen))), refusal);
  EXPECT_EQ(Outcome(RequestChallenge("")), refusal);
}

}  // namespace
}  // namespace korvel::auth
