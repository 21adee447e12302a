#include "crypto/signature.h"

#include <gtest/gtest.h>

namespace korvel::crypto {
namespace {

TEST(EcdsaForms, PaddingAndRefusals) {
  // r has its top bit set (DER adds a zero byte), s starts with zero bytes
  // (DER drops them, the raw form keeps them).
  Bytes raw(64, 0);
  raw[0] = 0x80;
  raw[31] = 1;
  raw[62] = 0x12;
  raw[63] = 0x34;
  std::optional<Bytes> der = EcdsaRawToDer(raw);
  ASSERT_TRUE(der);
  EXPECT_EQ(HexEncode(*der),
            "3027022100800000000000000000000000000000000000000000000000000000000000000102021234");
  EXPECT_EQ(*EcdsaDerToRaw(*der), raw);

  Bytes trailing = *der;
  trailing.push_back(0);
  EXPECT_FALSE(EcdsaDerToRaw(trailing));
  EXPECT_FALSE(EcdsaDerToRaw(Bytes{0x30, 0x00}));
  EXPECT_FALSE(EcdsaDerToRaw(*der, 16));  // r is longer than 16 bytes
  EXPECT_FALSE(EcdsaRawToDer(Bytes(63, 1)));
  EXPECT_FALSE(EcdsaRawToDer({}));
}

}  // namespace
}  // namespace korvel::crypto
