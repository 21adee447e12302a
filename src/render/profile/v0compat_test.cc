#include "render/profile/v0compat.h"

#include <gtest/gtest.h>

namespace korvel::render::profile {
namespace {

TEST(V0Compat, ShippedProfile) {
  Result<V0Profile> p = V0Compat();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->name, "v0compat");
  EXPECT_EQ(p->overlay_supernet.String(), "100.124.0.0/14");
  EXPECT_EQ(p->nat_supernet.String(), "100.116.0.0/14");
  EXPECT_EQ(p->egress_floor, 24);
  EXPECT_EQ(p->egress_gateway_statuses, (std::vector<std::string>{"arming", "active"}));
}

TEST(V0Compat, BrokenProfiles) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":"korvel","overlay_supernet":"100.124.0.0/14"})", "v0compat profile: incomplete"},
      {R"({"name":"v0compat"})", "v0compat profile: incomplete"},
      {R"({"name":"v0compat","overlay_supernet":"100.124.0.0"})",
       "v0compat profile: netip.ParsePrefix(\"100.124.0.0\"): no '/'"},
      {R"({"name":"v0compat","egress_floor":"24"})",
       "v0compat profile: json: cannot unmarshal string into field V0Profile.egress_floor of "
       "type int64"},
  };
  for (const Case& c : cases) {
    Result<V0Profile> p = LoadV0Profile(c.json);
    ASSERT_FALSE(p) << c.json;
    EXPECT_EQ(p.error().text(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace korvel::render::profile
