#include "auth/cose.h"

#include <gtest/gtest.h>

#include "auth/testing/authenticator.h"
#include "crypto/key.h"

namespace korvel::auth {
namespace {

using testing::CoseMap;

template <class T>
std::string ErrorOf(const std::expected<T, std::string>& r) {
  return r ? std::string("no error") : r.error();
}

// The curve and coordinates are read by the key's type, wherever the type
// stands in the map: an EC key decodes as before, and a key of another type
// decodes to its type and algorithm, its parameters unread, for the caller
// to refuse by them.
TEST(CoseKey, DecodesByKeyType) {
  const Bytes p = crypto::PrivateKey::Generate(crypto::KeyType::kP256)->Public().Raw();
  const Bytes x(p.begin() + 1, p.begin() + 33), y(p.begin() + 33, p.end());
  const Bytes ed = crypto::PrivateKey::Generate(crypto::KeyType::kEd25519)->Public().Raw();
  const Bytes n(256, 0xc3), e = {0x01, 0x00, 0x01};
  struct Case {
    const char* name;
    Bytes map;
    std::string error;  // empty: decodes
    int64_t kty = 0, alg = 0, crv = 0;
    Bytes x, y;
  } cases[] = {
      {"EC2", CoseMap({{1, 2}, {3, -7}, {-1, 1}, {-2, x}, {-3, y}}), "", 2, -7, 1, x, y},
      {"EC2, type last", CoseMap({{-3, y}, {-2, x}, {-1, 1}, {3, -7}, {1, 2}}), "", 2, -7, 1, x, y},
      {"OKP", CoseMap({{1, 1}, {3, -8}, {-1, 6}, {-2, ed}}), "", 1, -8, 6, ed, {}},
      {"RSA", CoseMap({{1, 3}, {3, -257}, {-1, n}, {-2, e}}), "", 3, -257},
      {"RSA, type last", CoseMap({{-1, n}, {-2, e}, {3, -257}, {1, 3}}), "", 3, -257},
      {"EC2 with a curve of bytes", CoseMap({{1, 2}, {3, -7}, {-1, n}, {-2, x}, {-3, y}}),
       "Invalid COSE key: bad parameter type"},
      {"OKP with a key of an integer", CoseMap({{-2, 5}, {1, 1}, {3, -8}, {-1, 6}}),
       "Invalid COSE key: bad parameter type"},
      {"RSA with an algorithm of bytes", CoseMap({{1, 3}, {3, e}, {-1, n}}),
       "Invalid COSE key: bad parameter type"},
      {"no type", CoseMap({{3, -257}, {-1, n}, {-2, e}}), "Invalid COSE key: no key type"},
  };
  for (const auto& c : cases) {
    auto got = DecodeCoseKey(c.map);
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(got), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->kty, c.kty) << c.name;
    EXPECT_EQ(got->alg, c.alg) << c.name;
    EXPECT_EQ(got->crv, c.crv) << c.name;
    EXPECT_EQ(got->x, c.x) << c.name;
    EXPECT_EQ(got->y, c.y) << c.name;
    auto key = CosePublicKey(*got);
    if (c.kty == 3)
      EXPECT_EQ(ErrorOf(key), "Unsupported COSE key type") << c.name;
    else
      EXPECT_TRUE(key) << c.name << ": " << key.error();
  }
}

}  // namespace
}  // namespace korvel::auth
