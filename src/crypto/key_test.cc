#include "crypto/key.h"

#include <gtest/gtest.h>

#include "crypto/evp.h"
#include "crypto/pem.h"
#include "crypto/signature.h"

namespace korvel::crypto {
namespace key_test {

Bytes Hex(std::string_view s) { return *HexDecode(s); }

// RFC 8032, test 1: the seed, its public key and its signature of the
// empty message.
TEST(Ed25519, KnownAnswer) {
  auto key =
      PrivateKey::Ed25519(Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->type(), KeyType::kEd25519);
  PublicKey pub = key->Public();
  EXPECT_EQ(HexEncode(pub.Raw()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Bytes sig = *key->SignEd25519({});
  EXPECT_EQ(HexEncode(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(pub.VerifyEd25519({}, sig));
  sig[0] ^= 1;
  EXPECT_FALSE(pub.VerifyEd25519({}, sig));
  EXPECT_EQ(HexEncode(key->RawPrivate()),
            "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EXPECT_EQ(*PublicKey::Ed25519(pub.Raw()), pub);
  EXPECT_FALSE(PublicKey::Ed25519(Bytes(31, 1)));
  EXPECT_FALSE(PrivateKey::Ed25519(Bytes(33, 1)));
}

// RFC 7748, section 6.1: Alice's private key and public key.
TEST(X25519, KnownAnswerAndRaw) {
  auto key =
      PrivateKey::X25519(Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(key);
  EXPECT_EQ(HexEncode(key->Public().Raw()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  PrivateKey fresh = *PrivateKey::Generate(KeyType::kX25519);
  EXPECT_EQ(PrivateKey::X25519(fresh.RawPrivate())->Public(), fresh.Public());
  EXPECT_EQ(fresh.Public().type(), KeyType::kX25519);
  // An agreement key signs nothing and verifies nothing.
  EXPECT_FALSE(fresh.SignEd25519(Bytes{1}));
  EXPECT_FALSE(fresh.Public().VerifyEd25519(Bytes{1}, Bytes(64)));
}

TEST(P256, PointImport) {
  PrivateKey key = *PrivateKey::Generate(KeyType::kP256);
  const Bytes good = key.Public().Raw();
  ASSERT_EQ(good.size(), 65u);
  ASSERT_EQ(good[0], 0x04);
  Bytes off_curve = good;
  off_curve[64] ^= 1;
  Bytes hybrid = good;
  hybrid[0] = uint8_t(0x06 | (good[64] & 1));  // the same point in hybrid form
  Bytes compressed(good.begin(), good.begin() + 33);
  compressed[0] = uint8_t(0x02 | (good[64] & 1));
  // x = p, the field's size: outside the field, whatever y is.
  Bytes x_is_p = Hex("04ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  x_is_p.insert(x_is_p.end(), good.begin() + 33, good.end());
  struct Case {
    const char* name;
    Bytes point;
    bool ok;
  } cases[] = {
      {"good", good, true},
      {"off the curve", off_curve, false},
      {"hybrid", hybrid, false},
      {"compressed", compressed, false},
      {"no prefix", Bytes(good.begin() + 1, good.end()), false},
      {"x outside the field", x_is_p, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    std::optional<PublicKey> k = PublicKey::P256Point(c.point);
    EXPECT_EQ(k.has_value(), c.ok) << c.name;
    if (k) {
      EXPECT_EQ(k->Raw(), c.point) << c.name;
    }
  }
  const std::span<const uint8_t> g(good);
  EXPECT_EQ(*PublicKey::P256(g.subspan(1, 32), g.subspan(33)), key.Public());
  EXPECT_FALSE(PublicKey::P256(g.subspan(1, 31), g.subspan(33)));
  EXPECT_FALSE(PublicKey::P256(g.subspan(1, 32), std::span(off_curve).subspan(33)));
}

TEST(P256, ScalarImport) {
  const std::string n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  Bytes n_minus_1 = Hex(n);
  n_minus_1[31] -= 1;
  Bytes one(32, 0);
  one[31] = 1;
  // 1 gives the generator.
  EXPECT_EQ(HexEncode(PrivateKey::P256(one)->Public().Raw()),
            "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
            "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  EXPECT_FALSE(PrivateKey::P256(Bytes(32, 0)));
  EXPECT_FALSE(PrivateKey::P256(Hex(n)));
  EXPECT_FALSE(PrivateKey::P256(Bytes(31, 1)));
  std::optional<PrivateKey> last = PrivateKey::P256(n_minus_1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->RawPrivate(), n_minus_1);
  PrivateKey fresh = *PrivateKey::Generate(KeyType::kP256);
  EXPECT_EQ(PrivateKey::P256(fresh.RawPrivate())->Public(), fresh.Public());
}

TEST(ES256, SignAndVerifyInBothForms) {
  PrivateKey key = *PrivateKey::Generate(KeyType::kP256);
  PublicKey pub = key.Public();
  const Bytes msg = ToBytes("message");
  Bytes raw = *key.SignES256Raw(msg);
  Bytes der = *key.SignES256Der(msg);
  EXPECT_EQ(raw.size(), 64u);
  EXPECT_TRUE(pub.VerifyES256Raw(msg, raw));
  EXPECT_TRUE(pub.VerifyES256Der(msg, der));
  EXPECT_TRUE(pub.VerifyES256Der(msg, *EcdsaRawToDer(raw)));
  EXPECT_TRUE(pub.VerifyES256Raw(msg, *EcdsaDerToRaw(der)));
  // Each check takes only its own form.
  EXPECT_FALSE(pub.VerifyES256Raw(msg, der));
  EXPECT_FALSE(pub.VerifyES256Der(msg, raw));
  EXPECT_FALSE(pub.VerifyES256Raw(ToBytes("messagf"), raw));
  EXPECT_FALSE(pub.VerifyES256Raw(msg, Bytes(64, 0)));
  // A P-256 key makes no other signature and passes no other check.
  EXPECT_EQ(key.SignEd25519(msg).error().text(), "crypto: the key can't make this signature");
  EXPECT_FALSE(pub.VerifyEd25519(msg, raw));
  EXPECT_FALSE(pub.VerifyRS256(msg, der));
  EXPECT_FALSE(PublicKey().VerifyES256Raw(msg, raw));
  EXPECT_FALSE(PrivateKey().SignES256Raw(msg));
}

TEST(RSA, NumbersRoundTripAndRS256) {
  PrivateKey key = *PrivateKey::GenerateRSA(2048);
  PublicKey pub = key.Public();
  EXPECT_EQ(pub.type(), KeyType::kRSA);
  EXPECT_EQ(pub.bits(), 2048);
  std::optional<RSANumbers> nums = pub.RSA();
  ASSERT_TRUE(nums);
  EXPECT_EQ(nums->e, (Bytes{0x01, 0x00, 0x01}));
  EXPECT_EQ(nums->n.size(), 256u);
  std::optional<PublicKey> back = PublicKey::RSA(nums->n, nums->e);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pub);
  const Bytes msg = ToBytes("token");
  Bytes sig = *key.SignRS256(msg);
  EXPECT_TRUE(back->VerifyRS256(msg, sig));
  EXPECT_FALSE(back->VerifyRS256(ToBytes("tokem"), sig));
  EXPECT_FALSE(back->VerifyES256Der(msg, sig));
  EXPECT_TRUE(back->Raw().empty());
  EXPECT_FALSE(PrivateKey::Generate(KeyType::kP256)->Public().RSA());
}

// The two DER forms of a private key: each parses only as itself, and only
// when it fills the input.
TEST(RSA, PrivateKeyFromPKCS8AndPKCS1) {
  PrivateKey key = *PrivateKey::GenerateRSA(2048);
  Bytes pkcs1(static_cast<size_t>(i2d_PrivateKey(Evp(key), nullptr)));
  unsigned char* w = pkcs1.data();
  ASSERT_EQ(i2d_PrivateKey(Evp(key), &w), static_cast<int>(pkcs1.size()));
  std::optional<PrivateKey> one = PrivateKey::FromPKCS1(pkcs1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Public(), key.Public());
  EXPECT_FALSE(PrivateKey::FromPKCS8(pkcs1));
  Bytes longer = pkcs1;
  longer.push_back(0);
  EXPECT_FALSE(PrivateKey::FromPKCS1(longer));

  PrivateKey p256 = *PrivateKey::Generate(KeyType::kP256);
  for (const PrivateKey* k : {&key, &p256}) {
    Result<PEMBlock> r = DecodePEM(MarshalPrivateKeyPEM(*k), "PRIVATE KEY");
    ASSERT_TRUE(r);
    std::optional<PrivateKey> eight = PrivateKey::FromPKCS8(r->bytes);
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->type(), k->type());
    EXPECT_EQ(eight->Public(), k->Public());
    EXPECT_FALSE(PrivateKey::FromPKCS1(r->bytes));
  }
}

TEST(Evp, OnlyKnownKindsBecomeValues) {
  PkeyPtr p384(EVP_EC_gen("P-384"));
  ASSERT_TRUE(p384);
  EXPECT_FALSE(PublicFromEvp(p384.get()));
  EXPECT_FALSE(PrivateFromEvp(p384.get()));
  EXPECT_FALSE(PublicFromEvp(nullptr));
  PrivateKey key = *PrivateKey::Generate(KeyType::kEd25519);
  // A value made from a borrowed key holds its own reference, and copies
  // and moves keep one key alive until the last goes.
  std::optional<PublicKey> pub = PublicFromEvp(Evp(key));
  key = PrivateKey();
  ASSERT_TRUE(pub);
  PublicKey copy = *pub;
  PublicKey moved = std::move(*pub);
  EXPECT_TRUE(pub->empty());
  EXPECT_EQ(pub->type(), KeyType::kNone);
  EXPECT_EQ(moved, copy);
  EXPECT_EQ(moved.type(), KeyType::kEd25519);
  EXPECT_EQ(moved.Raw().size(), 32u);
  EXPECT_EQ(*PublicKey::FromSPKI(moved.SPKI()), moved);
  Bytes longer = moved.SPKI();
  longer.push_back(0);
  EXPECT_FALSE(PublicKey::FromSPKI(longer));
}

}  // namespace key_test
}  // namespace korvel::crypto
