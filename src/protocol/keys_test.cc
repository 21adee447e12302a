#include "protocol/keys.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/random.h"
#include "protocol/envelope.h"
#include "protocol/errors.h"
#include "protocol/testing/signers.h"

namespace korvel::protocol {
namespace {

using testing::Es256Signer;
using testing::RandomEd25519;

TEST(Kid, KnownValueAndForm) {
  Bytes zero(32, 0);
  EXPECT_EQ(Kid("ed25519", zero), "kramqagypmjjgrs7xiqy3klfzsl");
  // One raw key has one id per algorithm.
  EXPECT_NE(Kid("es256", zero), Kid("ed25519", zero));
  EXPECT_EQ((PublicKey{"ed25519", zero}.Kid()), "kramqagypmjjgrs7xiqy3klfzsl");
  const std::regex form("^k[a-z2-7]{26}$");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(Kid("x", RandomBytes(i)), form));
}

TEST(PublicKey, Validate) {
  Es256Signer es;
  PublicKey good = es.Public();
  ASSERT_EQ(good.Raw.size(), 65u);
  PublicKey off_curve = good;
  off_curve.Raw[64] ^= 1;
  PublicKey no_prefix{"es256", Bytes(good.Raw.begin() + 1, good.Raw.end())};
  PublicKey hybrid = good;
  hybrid.Raw[0] = uint8_t(0x06 | (good.Raw[64] & 1));  // same point, hybrid form

  struct Case {
    PublicKey key;
    std::string want;
  };
  const Case cases[] = {
      {PublicKey{"ed25519", Bytes(32, 7)}, ""},  // no curve check for ed25519
      {PublicKey{"ed25519", Bytes(33, 7)}, "protocol: invalid public key"},
      {PublicKey{"ed25519", {}}, "protocol: invalid public key"},
      {good, ""},
      {no_prefix, "protocol: invalid public key"},
      {off_curve, "protocol: invalid public key"},
      {hybrid, "protocol: invalid public key"},
      {PublicKey{"ES256", good.Raw}, "protocol: unknown algorithm \"ES256\""},
      {PublicKey{"", {}}, "protocol: unknown algorithm \"\""},
  };
  for (const Case& c : cases) {
    Status st = c.key.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.key.Alg;
    } else {
      ASSERT_FALSE(st) << c.key.Alg;
      EXPECT_EQ(st.error().text(), c.want);
      if (c.want == "protocol: invalid public key") {
        EXPECT_TRUE(Is(st.error(), kErrInvalidPublicKey));
      }
    }
  }
}

TEST(PublicKey, VerifySig) {
  const Bytes msg = ToBytes("message");
  auto ed = RandomEd25519();
  Bytes ed_sig = *ed->Sign(msg);
  EXPECT_EQ(ed_sig.size(), 64u);
  EXPECT_TRUE(ed->Public().VerifySig(msg, ed_sig));
  EXPECT_FALSE(ed->Public().VerifySig(ToBytes("messagf"), ed_sig));
  EXPECT_FALSE(ed->Public().VerifySig(msg, Bytes(ed_sig.begin(), ed_sig.end() - 1)));
  EXPECT_FALSE((PublicKey{"ed25519", Bytes(31, 1)}.VerifySig(msg, ed_sig)));
  EXPECT_FALSE((PublicKey{"other", ed->Public().Raw}.VerifySig(msg, ed_sig)));

  Es256Signer es;
  Bytes es_sig = *es.Sign(msg);
  EXPECT_TRUE(es.Public().VerifySig(msg, es_sig));
  EXPECT_FALSE(es.Public().VerifySig(ToBytes("messagf"), es_sig));
  // Only the fixed r||s form counts; DER (70 to 72 bytes) is refused.
  Bytes der = es.SignDer(msg);
  EXPECT_GE(der.size(), 8u);
  EXPECT_FALSE(es.Public().VerifySig(msg, der));
  EXPECT_FALSE(es.Public().VerifySig(msg, Bytes(64, 0)));  // r = s = 0
  PublicKey off = es.Public();
  off.Raw[64] ^= 1;
  EXPECT_FALSE(off.VerifySig(msg, es_sig));
}

TEST(PublicKey, VerifySigKeepsKeysApart) {
  // A run by one key, then its signature under another key of the same
  // algorithm, then the first key again: each check uses its own key.
  const Bytes msg = ToBytes("m");
  auto a = RandomEd25519(), b = RandomEd25519();
  Bytes sig = *a->Sign(msg);
  EXPECT_TRUE(a->Public().VerifySig(msg, sig));
  EXPECT_FALSE(b->Public().VerifySig(msg, sig));
  EXPECT_TRUE(a->Public().VerifySig(msg, sig));
  Es256Signer x, y;
  Bytes es = *x.Sign(msg);
  EXPECT_TRUE(x.Public().VerifySig(msg, es));
  EXPECT_FALSE(y.Public().VerifySig(msg, es));
  // The same raw bytes under the other algorithm are another key.
  PublicKey as_es{"es256", a->Public().Raw};
  EXPECT_FALSE(as_es.VerifySig(msg, sig));
}

TEST(Ed25519Signer, PublicIsACopyAndSeedDerivationMatches) {
  // RFC 8032 test 1: seed 9d61...7f60 gives public key d75a...511a.
  std::optional<Bytes> seed =
      HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Ed25519PrivateKey key = Ed25519KeyFromSeed(std::span<const uint8_t, 32>(seed->data(), 32));
  EXPECT_EQ(HexEncode(std::span<const uint8_t>(key.data() + 32, 32)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto signer = NewEd25519Signer(key);
  PublicKey pub = signer->Public();
  EXPECT_EQ(pub.Alg, "ed25519");
  pub.Raw[0] ^= 0xFF;
  EXPECT_NE(signer->Public().Raw, pub.Raw);
  // RFC 8032 test 1 signs the empty message to e556...100b.
  Bytes sig = *signer->Sign({});
  EXPECT_EQ(HexEncode(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(Envelope, Es256SealAndVerify) {
  Es256Signer es;
  Envelope env = *Seal(es, "doc", std::string_view("{\"a\":1}"), true);
  EXPECT_EQ(env.alg, "es256");
  EXPECT_EQ(*env.EmbeddedKey(), es.Public());
  Result<Bytes> body = env.Verify(es.Public());
  ASSERT_TRUE(body);
  EXPECT_EQ(AsText(*body), "{\"a\":1}");
  // The same key bytes claimed under the other algorithm never verify.
  PublicKey wrong = es.Public();
  wrong.Alg = "ed25519";
  EXPECT_TRUE(Is(env.Verify(wrong).error(), kErrUnauthenticated));
}

}  // namespace
}  // namespace korvel::protocol
