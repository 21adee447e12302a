#include "crypto/secret.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace korvel::crypto {
namespace {

TEST(Secret, ConstantTimeEqualAndCleanse) {
  EXPECT_TRUE(ConstantTimeEqual(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(ConstantTimeEqual(Bytes{1, 2}, Bytes{1, 3}));
  EXPECT_FALSE(ConstantTimeEqual(Bytes{1, 2}, Bytes{1, 2, 3}));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  std::string secret = "key";
  Cleanse(secret);
  EXPECT_EQ(secret, std::string(3, '\0'));
}

}  // namespace
}  // namespace korvel::crypto
