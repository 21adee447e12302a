/*
 * Checks HPKE against published vectors and then against misuse. The known-answer test fixes the
 * ephemeral key so that each derived value can be compared, while the other tests cover fresh
 * randomness, refused keys and altered inputs. The error tests look at the kind of error as well
 * as at the failure itself.
 */
#include "crypto/hpke.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::crypto {
namespace hpke_test {

// The result is dereferenced unchecked, so the argument must be valid hex.
Bytes Hex(std::string_view s) { return *HexDecode(s); }

// The CFRG HPKE test vectors (test-vectors.json of draft-irtf-cfrg-hpke at
// commit 5f503c564da00b0687b3de75f1dfbdfc4079ad31, the RFC 9180 set): the
// entry mode 0, kem_id 32, kdf_id 1, aead_id 2, its first encryption
// (sequence number 0, the only one a single-shot context makes).
struct Vector {
  const char* info = "4f6465206f6e2061204772656369616e2055726e";
  const char* skEm = "179d4b53b6365c45b600c4163b61d95cbc2f4d9e36f1695558dce265ab8bab11";
  const char* pkEm = "6c93e09869df3402d7bf231bf540fadd35cd56be14f97178f0954db94b7fc256";
  const char* skRm = "497b4502664cfea5d5af0b39934dac72242a74f8480451e1aee7d6a53320333d";
  const char* pkRm = "430f4b9859665145a6b1ba274024487bd66f03a2dd577d7753c68d7d7d00c00c";
  // The same bytes as pkEm: the encapsulated key is simply the ephemeral public key.
  const char* enc = "6c93e09869df3402d7bf231bf540fadd35cd56be14f97178f0954db94b7fc256";
  const char* shared_secret = "310c3135f118d2b3eb2ee1f88a4619a4a0256b252dea5e12058313dda1d62012";
  const char* key = "f50b0609186798729ed0564b36ef2ef8044f1f9d05636874d1f46c819c7a669f";
  const char* base_nonce = "151d9929e2449747889bc923";
  const char* aad = "436f756e742d30";
  const char* pt = "4265617574792069732074727574682c20747275746820626561757479";
  const char* ct =
      "e5d84cd531cfb583096e7cfa9641bd3079cf3a91cda813c52deb5f512be9931980a41de125a925cdad859d5b7a";
} const kVector;

TEST(Hpke, KnownAnswer) {
  const Vector& v = kVector;
  // Checks the key derivation alone first, so that a fault there is not mistaken for one in the
  // schedule.
  EXPECT_EQ(HexEncode(*X25519Public(Hex(v.skEm))), v.pkEm);
  EXPECT_EQ(HexEncode(*X25519Public(Hex(v.skRm))), v.pkRm);

  HpkeSchedule sent;
  auto sealed =
      HpkeSealWithEphemeral(Hex(v.skEm), Hex(v.pkRm), Hex(v.info), Hex(v.aad), Hex(v.pt), &sent);
  ASSERT_TRUE(sealed) << sealed.error().text();
  // The values are compared in the order they are derived; the first mismatch points at the step
  // that went wrong.
  EXPECT_EQ(HexEncode(sealed->enc), v.enc);
  EXPECT_EQ(HexEncode(sent.shared_secret), v.shared_secret);
  EXPECT_EQ(HexEncode(sent.key), v.key);
  EXPECT_EQ(HexEncode(sent.base_nonce), v.base_nonce);
  EXPECT_EQ(HexEncode(sealed->ciphertext), v.ct);

  HpkeSchedule got;
  // Opens the published ciphertext, not the one sealed above, so that sealing and opening are
  // tested independently.
  auto opened = HpkeOpen(Hex(v.skRm), Hex(v.enc), Hex(v.info), Hex(v.aad), Hex(v.ct), &got);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(HexEncode(*opened), v.pt);
  EXPECT_EQ(HexEncode(got.shared_secret), v.shared_secret);
  EXPECT_EQ(HexEncode(got.key), v.key);
  EXPECT_EQ(HexEncode(got.base_nonce), v.base_nonce);
}

TEST(Hpke, FreshEphemeralEachSeal) {
  const Bytes pub = Hex(kVector.pkRm);
  // Both calls get identical inputs, so the ephemeral key is the only thing that can make the
  // results differ.
  auto a = HpkeSeal(pub, {}, {}, Bytes(32, 9));
  auto b = HpkeSeal(pub, {}, {}, Bytes(32, 9));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->enc, b->enc);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(a->ciphertext.size(), 32 + kHpkeTagSize);
  EXPECT_EQ(*HpkeOpen(Hex(kVector.skRm), a->enc, {}, {}, a->ciphertext), Bytes(32, 9));
}

TEST(Hpke, SealRefusesBadRecipientKeys) {
  struct Case {
    const char* name;
    Bytes pub;
    std::string want;
  } cases[] = {
      {"short", Bytes(31, 1), "hpke: invalid X25519 key: a public key is 32 bytes, not 31"},
      {"long", Bytes(33, 1), "hpke: invalid X25519 key: a public key is 32 bytes, not 33"},
      // The identity point: every shared secret with it is zero.
      {"low order", Bytes(32, 0), "hpke: invalid X25519 key: "},
  };
  for (const Case& c : cases) {
    auto r = HpkeSeal(c.pub, {}, {}, Bytes(4, 1));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrHpkeKey)) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.name << ": " << r.error().text();
  }
}

TEST(Hpke, OpenFailsOnAnyChange) {
  const Vector& v = kVector;
  const Bytes sk = Hex(v.skRm), enc = Hex(v.enc), info = Hex(v.info), aad = Hex(v.aad),
              ct = Hex(v.ct);
  Bytes other_sk = sk;
  // X25519 ignores the low three bits of byte 0 and overrides the top two of byte 31. A flip there
  // could leave the key unchanged, while one in byte 5 makes a different key.
  other_sk[5] ^= 1;
  Bytes bad_ct = ct;
  bad_ct[3] ^= 0x80;
  Bytes bad_tag = ct;
  bad_tag.back() ^= 1;
  Bytes bad_enc = enc;
  // The altered value is still a usable X25519 public key, so the agreement succeeds with another
  // secret and the failure shows up as kErrHpkeOpen, not as kErrHpkeKey.
  bad_enc[0] ^= 2;
  struct Case {
    const char* name;
    Bytes sk, enc, info, aad, ct;
  } cases[] = {
      {"other key", other_sk, enc, info, aad, ct},
      {"other info", sk, enc, Hex("00"), aad, ct},
      {"other aad", sk, enc, info, {}, ct},
      {"damaged ciphertext", sk, enc, info, aad, bad_ct},
      {"damaged tag", sk, enc, info, aad, bad_tag},
      {"other encapsulated key", sk, bad_enc, info, aad, ct},
      {"shorter than a tag", sk, enc, info, aad, Bytes(ct.begin(), ct.begin() + 15)},
  };
  for (const Case& c : cases) {
    auto r = HpkeOpen(c.sk, c.enc, c.info, c.aad, c.ct);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrHpkeOpen)) << c.name << ": " << r.error().text();
  }
  // A private key of the wrong size is refused before the ciphertext is looked at, so even a valid
  // ciphertext gives the key error.
  auto short_key = HpkeOpen(Bytes(31, 1), enc, info, aad, ct);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().text(),
            "hpke: invalid X25519 key: a private key is 32 bytes, not 31");
}

}  // namespace hpke_test
}  // namespace korvel::crypto
