#include "base/admin_device_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace korvel {
namespace {

struct AdminDeviceHolder {
  AdminDeviceStatus status{};
};
BOOST_DESCRIBE_STRUCT(AdminDeviceHolder, (), (status))

// Every stored text reads to its value and writes back byte for byte; JSON
// and fmt carry the same text.
TEST(AdminDeviceState, TextsRoundTrip) {
  for (std::string_view s : {"pending", "approved", "revoked"}) {
    Result<AdminDeviceStatus> v = ParseAdminDeviceStatus(s);
    ASSERT_TRUE(v) << s;
    EXPECT_EQ(Text(*v), s);
    EXPECT_EQ(fmt::format("admin-device.{}", *v), fmt::format("admin-device.{}", s));
  }
  AdminDeviceHolder h{.status = AdminDeviceStatus::kRevoked};
  const std::string text = json::Marshal(h);
  EXPECT_EQ(text, R"({"status":"revoked"})");
  AdminDeviceHolder back;
  ASSERT_TRUE(json::Unmarshal(text, &back));
  EXPECT_EQ(back.status, h.status);
}

// Any other text, a device status or a case change included, is an error
// naming the text.
TEST(AdminDeviceState, UnknownTextsAreErrors) {
  for (std::string text : {"", "Approved", "active", "dormant", "pending "}) {
    Result<AdminDeviceStatus> s = ParseAdminDeviceStatus(text);
    ASSERT_FALSE(s) << text;
    EXPECT_TRUE(Is(s.error(), kErrUnknownAdminDeviceStatus));
    EXPECT_EQ(s.error().text(), "unknown admin device status: \"" + text + "\"");
  }
  AdminDeviceHolder h;
  EXPECT_FALSE(json::Unmarshal(R"({"status":"active"})", &h));
  EXPECT_FALSE(json::Unmarshal(R"({"status":1})", &h));
}

}  // namespace
}  // namespace korvel
