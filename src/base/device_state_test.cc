/*
 * Pins the stored texts of device statuses and kinds, which must read back to the same value as
 * plain strings and inside a JSON object, and checks that other input is refused with the matching
 * error. The texts are spelled out here instead of taken from the tables, so changing one by
 * accident fails a test.
 */
#include "base/device_state.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace korvel {
namespace {

struct Holder {
  DeviceStatus status{};
  DeviceKind kind{};
};
// Describes the members to Boost so that the JSON code can reach them by name; the expected JSON
// below has them in this order.
BOOST_DESCRIBE_STRUCT(Holder, (), (status, kind))

// Every stored text reads to its value and writes back byte for byte; JSON
// carries the same text.
TEST(DeviceState, TextsRoundTrip) {
  for (std::string_view s : {"pending", "active", "dormant", "suspended", "revoked",
                             "decommissioned", "moved", "forgotten"}) {
    Result<DeviceStatus> v = ParseDeviceStatus(s);
    ASSERT_TRUE(v) << s;
    EXPECT_EQ(Text(*v), s);
  }
  for (std::string_view k : {"endpoint", "mobile", "lighthouse", "fedlighthouse", "relay",
                             "gateway", "splash", "edgehost"}) {
    Result<DeviceKind> v = ParseDeviceKind(k);
    ASSERT_TRUE(v) << k;
    EXPECT_EQ(Text(*v), k);
  }
  Holder h{.status = DeviceStatus::kDecommissioned, .kind = DeviceKind::kFedLighthouse};
  const std::string text = json::Marshal(h);
  EXPECT_EQ(text, R"({"status":"decommissioned","kind":"fedlighthouse"})");
  Holder back;
  ASSERT_TRUE(json::Unmarshal(text, &back));
  EXPECT_EQ(back.status, h.status);
  EXPECT_EQ(back.kind, h.kind);
}

// Any other text, a case change included, is an error naming the text.
TEST(DeviceState, UnknownTextsAreErrors) {
  struct Case {
    std::string text;
  } cases[] = {{""}, {"Active"}, {"gone"}, {"active "}, {"relays"}};
  // Each text goes through both parsers, so a case must be unknown to both enums. "active " and
  // "relays" catch a match on a mere prefix.
  for (const Case& c : cases) {
    Result<DeviceStatus> s = ParseDeviceStatus(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_TRUE(Is(s.error(), kErrUnknownDeviceStatus));
    EXPECT_EQ(s.error().text(), "unknown device status: \"" + c.text + "\"");
    Result<DeviceKind> k = ParseDeviceKind(c.text);
    ASSERT_FALSE(k) << c.text;
    EXPECT_TRUE(Is(k.error(), kErrUnknownDeviceKind));
  }
  Holder h;
  EXPECT_FALSE(json::Unmarshal(R"({"status":"gone","kind":"relay"})", &h));
  // 7 is the number of kEdgeHost, yet it is refused: JSON carries the text, not the enumerator's
  // number.
  EXPECT_FALSE(json::Unmarshal(R"({"status":"active","kind":7})", &h));
}

}  // namespace
}  // namespace korvel
