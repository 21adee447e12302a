/*
 * Checks AES-GCM, HKDF and X25519 against published vectors, then checks the inputs that must be
 * refused. Keys, messages and expected outputs are written as hex; Hex turns them into bytes, and
 * results are compared as hex again so that a mismatch prints readably. The AES-GCM tests share
 * one vector, kGcm, and reuse one AesGcm across calls, because state left over from an earlier
 * message is one of the things they look for.
 */
#include "crypto/aead.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/hkdf.h"
#include "crypto/key.h"
#include "crypto/x25519.h"

namespace korvel::crypto {
namespace {

// Dereferences the decoded result without checking it, so the text must be valid hex.
Bytes Hex(std::string_view s) { return *HexDecode(s); }

// A view of the first 12 bytes, not a copy: b must hold at least 12 and outlive the span.
std::span<const uint8_t, 12> Nonce(const Bytes& b) {
  return std::span<const uint8_t, 12>(b.data(), 12);
}

// Test Case 16 of the GCM specification (McGrew and Viega): AES-256, a
// 96-bit IV, 60 bytes of plaintext and 20 of associated data.
struct GcmVector {
  const char* key = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const char* iv = "cafebabefacedbaddecaf888";
  const char* pt =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b39";
  const char* aad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
  const char* ct =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
      "56828838c5f61e6393ba7a0abcc9f662";
  const char* tag = "76fc6ece0f4e1768cddf8853bb2d551b";
} const kGcm;

TEST(AesGcm, KnownAnswerInPlaceAndAcrossMessages) {
  AesGcm g = *AesGcm::New(Hex(kGcm.key));
  const Bytes iv = Hex(kGcm.iv), aad = Hex(kGcm.aad), pt = Hex(kGcm.pt);
  // Seal writes the tag straight after the ciphertext, so the expected output is 60 + 16 = 76
  // bytes, or 152 hex digits.
  const std::string want = std::string(kGcm.ct) + kGcm.tag;
  // The same context seals twice (the second time in place) and opens in
  // place: each message only sets its nonce.
  for (int round = 0; round < 2; ++round) {
    Bytes buf = pt;
    // Grown before any span is taken, since a resize may move the bytes. Seal then reads the first
    // 60 bytes and writes all 76 over them.
    buf.resize(pt.size() + AesGcm::kTagSize);
    ASSERT_TRUE(g.Seal(Nonce(iv), aad, std::span(buf.data(), pt.size()), buf));
    EXPECT_EQ(HexEncode(buf), want);
    ASSERT_TRUE(g.Open(Nonce(iv), aad, buf, buf));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + pt.size()), pt);
  }
  // Another nonce on the used context seals as a fresh context does, and
  // unlike the first; the first then seals as before.
  Bytes other_iv = iv;
  // Flips the lowest bit of the last byte, 0x88 to 0x89: the smallest change that makes a
  // different nonce.
  other_iv[11] ^= 1;
  AesGcm fresh = *AesGcm::New(Hex(kGcm.key));
  Bytes a(pt.size() + AesGcm::kTagSize), b(a.size());
  ASSERT_TRUE(g.Seal(Nonce(other_iv), aad, pt, a));
  ASSERT_TRUE(fresh.Seal(Nonce(other_iv), aad, pt, b));
  EXPECT_EQ(a, b);
  EXPECT_NE(HexEncode(a), want);
  ASSERT_TRUE(g.Open(Nonce(other_iv), aad, a, b));
  // Repeating a nonce is acceptable here only because key, aad and plaintext repeat too, so the
  // output is the same message again.
  ASSERT_TRUE(g.Seal(Nonce(iv), aad, pt, a));
  EXPECT_EQ(HexEncode(a), want);
}

TEST(AesGcm, OpenRefusesEveryChange) {
  AesGcm g = *AesGcm::New(Hex(kGcm.key));
  const Bytes iv = Hex(kGcm.iv), aad = Hex(kGcm.aad);
  const Bytes ct = Hex(std::string(kGcm.ct) + kGcm.tag);
  Bytes other_iv = iv;
  other_iv[11] ^= 1;
  Bytes other_aad = aad;
  other_aad[0] ^= 1;
  Bytes flipped = ct;
  flipped[3] ^= 0x80;
  Bytes bad_tag = ct;
  bad_tag.back() ^= 1;
  // Each case spoils one input and keeps the others valid, so a refusal can be put down to that
  // input alone. The 10-byte cut is shorter than the 16-byte tag and is refused before the context
  // is touched; the other four fail at the final tag check.
  struct Case {
    const char* name;
    Bytes iv, aad, ct;
  } cases[] = {{"nonce", other_iv, aad, ct},
               {"aad", iv, other_aad, ct},
               {"ciphertext", iv, aad, flipped},
               {"tag", iv, aad, bad_tag},
               {"cut", iv, aad, Bytes(ct.begin(), ct.begin() + 10)}};
  for (const Case& c : cases) {
    // As large as the whole input, so Open can't fail with "output too small", an error that
    // doesn't wrap kErrAeadOpen.
    Bytes out(c.ct.size());
    Status st = g.Open(Nonce(c.iv), c.aad, c.ct, out);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), kErrAeadOpen)) << c.name << ": " << st.error().text();
  }
  // A refused message leaves the context usable.
  Bytes out(ct.size());
  EXPECT_TRUE(g.Open(Nonce(iv), aad, ct, out));
  // AES also has 16-byte keys, but New takes only 32-byte ones.
  EXPECT_FALSE(AesGcm::New(Bytes(16, 1)));
}

// RFC 5869 A.1.
TEST(Hkdf, KnownAnswer) {
  // With SHA-256, 42 bytes of output take one full 32-byte block and 10 bytes of a second, so both
  // the chaining and the final cut are tested.
  Bytes prk(32), okm(42);
  ASSERT_TRUE(HkdfExtract(Hex("000102030405060708090a0b0c"), Bytes(22, 0x0b), prk));
  EXPECT_EQ(HexEncode(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  ASSERT_TRUE(HkdfExpand(prk, Hex("f0f1f2f3f4f5f6f7f8f9"), okm));
  EXPECT_EQ(HexEncode(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// RFC 7748 6.1, and the refusals.
TEST(X25519, KnownAnswerAndRefusals) {
  PrivateKey alice =
      *PrivateKey::X25519(Hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  Result<Bytes> k =
      X25519(alice, Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(HexEncode(*k), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  Result<Bytes> short_key = X25519(alice, Bytes(31, 1));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().text(), "x25519: no shared secret: a public key is 32 bytes, not 31");
  // The reason is also carried as a typed error, without the prefix that text() adds.
  EXPECT_EQ(As<X25519Refusal>(short_key.error())->detail, "a public key is 32 bytes, not 31");
  Result<Bytes> zero = X25519(alice, Bytes(32, 0));
  ASSERT_FALSE(zero);
  EXPECT_TRUE(Is(zero.error(), kErrX25519));
  // The public key has the right length, so the refusal comes from the private key's type.
  Result<Bytes> wrong = X25519(*PrivateKey::Generate(KeyType::kEd25519), Bytes(32, 9));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "x25519: no shared secret: the private key isn't an X25519 key");
}

}  // namespace
}  // namespace korvel::crypto
