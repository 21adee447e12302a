#include "crypto/cert.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <memory>
#include <optional>
#include <string>

namespace korvel::crypto {
namespace {

// Both ASN.1 forms a certificate's validity takes, and texts that are no
// time: each of those must refuse rather than read as some time.
TEST(TimeFromASN1, FormsAndRefusals) {
  struct Case {
    int type;
    std::string text;
    std::optional<int64_t> seconds;  // since the epoch; none: refused
  } cases[] = {
      {V_ASN1_UTCTIME, "261217071500Z", 1797491700},
      {V_ASN1_GENERALIZEDTIME, "20261217071500Z", 1797491700},
      {V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2524608000},
      {V_ASN1_UTCTIME, "261317071500Z", std::nullopt},  // month 13
      {V_ASN1_UTCTIME, "2612170715", std::nullopt},     // cut short
      {V_ASN1_GENERALIZEDTIME, "not a time", std::nullopt},
      {V_ASN1_UTCTIME, "", std::nullopt},
  };
  for (const Case& c : cases) {
    std::unique_ptr<ASN1_STRING, decltype(&ASN1_STRING_free)> t(ASN1_STRING_type_new(c.type),
                                                                ASN1_STRING_free);
    ASSERT_EQ(ASN1_STRING_set(t.get(), c.text.data(), static_cast<int>(c.text.size())), 1);
    Result<Time> got = TimeFromASN1(t.get());
    if (!c.seconds) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), "crypto: not a valid ASN.1 time");
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, FromUnixSeconds(*c.seconds)) << c.text;
  }
  EXPECT_FALSE(TimeFromASN1(nullptr));
}

}  // namespace
}  // namespace korvel::crypto
