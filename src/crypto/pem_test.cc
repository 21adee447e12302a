#include "crypto/pem.h"

#include <gtest/gtest.h>

namespace korvel::crypto {
namespace {

TEST(PEM, StrictBlocks) {
  const std::string block = EncodePEM("THING", Bytes(50, 7));
  EXPECT_EQ(block,
            "-----BEGIN THING-----\n"
            "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcH\n"
            "Bwc=\n"
            "-----END THING-----\n");
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "ok <rest>" or the error text
  } cases[] = {
      {"exact", block, "ok "},
      {"white space around", " \n" + block + "tail", "ok tail"},
      {"crlf", "-----BEGIN THING-----\r\nBwcH\r\n-----END THING-----", "ok "},
      {"other label", EncodePEM("OTHER", Bytes(3, 1)), "the text doesn't begin with its block"},
      {"nothing", " \n", "no block"},
      {"header", "-----BEGIN THING-----\nProc-Type: 4\nBwcH\n-----END THING-----\n",
       "malformed body"},
      {"short line first",
       "-----BEGIN "
       "THING-----\nBwcH\nBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcH\n"
       "-----END THING-----\n",
       "malformed body"},
      {"no end", "-----BEGIN THING-----\nBwcH\n", "malformed body"},
      {"empty body", "-----BEGIN THING-----\n-----END THING-----\n", "malformed body"},
  };
  for (const Case& c : cases) {
    Result<PEMBlock> b = DecodePEM(c.text, "THING");
    EXPECT_EQ(b ? "ok " + std::string(b->rest) : b.error().text(), c.want) << c.name;
  }
}

TEST(PEM, KeysRoundTrip) {
  for (KeyType t : {KeyType::kEd25519, KeyType::kX25519, KeyType::kP256}) {
    PrivateKey key = *PrivateKey::Generate(t);
    std::string priv = MarshalPrivateKeyPEM(key);
    std::string pub = MarshalPublicKeyPEM(key.Public());
    EXPECT_TRUE(priv.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(pub.starts_with("-----BEGIN PUBLIC KEY-----\n"));
    std::optional<PrivateKey> priv_back = ParsePrivateKeyPEM(priv);
    ASSERT_TRUE(priv_back);
    EXPECT_EQ(priv_back->type(), t);
    EXPECT_EQ(priv_back->RawPrivate(), key.RawPrivate());
    EXPECT_EQ(*ParsePublicKeyPEM(pub), key.Public());
    // The blocks are not interchangeable.
    EXPECT_FALSE(ParsePrivateKeyPEM(pub));
    EXPECT_FALSE(ParsePublicKeyPEM(priv));
  }
  EXPECT_FALSE(ParsePrivateKeyPEM(EncodePEM("PRIVATE KEY", Bytes(40, 1))));
  EXPECT_EQ(MarshalPrivateKeyPEM(PrivateKey()), "");
}

// SEC 1: "EC PRIVATE KEY" holding ECPrivateKey (version 1, then the
// scalar as a 32-byte octet string), read back as written; other blocks and
// other keys are refused.
TEST(PEM, ECPrivateKeySEC1) {
  PrivateKey key = *PrivateKey::Generate(KeyType::kP256);
  std::string pem = MarshalECPrivateKeyPEM(key);
  ASSERT_TRUE(pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << pem;
  Result<PEMBlock> b = DecodePEM(pem, "EC PRIVATE KEY");
  ASSERT_TRUE(b);
  const Bytes head{0x02, 0x01, 0x01, 0x04, 0x20};
  ASSERT_GT(b->bytes.size(), 39u);
  EXPECT_EQ(Bytes(b->bytes.begin() + 2, b->bytes.begin() + 7), head);
  EXPECT_EQ(Bytes(b->bytes.begin() + 7, b->bytes.begin() + 39), key.RawPrivate());
  Result<PrivateKey> back = ParseECPrivateKeyPEM(pem);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->RawPrivate(), key.RawPrivate());

  EXPECT_FALSE(ParseECPrivateKeyPEM(MarshalPrivateKeyPEM(key)));  // PKCS #8 isn't SEC 1
  auto junk = ParseECPrivateKeyPEM(EncodePEM("EC PRIVATE KEY", Bytes(40, 1)));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().text(), "crypto: not a SEC 1 P-256 private key");
  EXPECT_EQ(MarshalECPrivateKeyPEM(*PrivateKey::Generate(KeyType::kEd25519)), "");
}

}  // namespace
}  // namespace korvel::crypto
