/*
 * Checks the embedded native profile value by value, then feeds LoadKorvelProfile damaged copies
 * of the same file and compares the error texts. The copies are made by text replacement, so the
 * snippets searched for must match the spacing of the shipped JSON.
 */
#include "render/profile/korvel.h"

#include <gtest/gtest.h>

#include <string>

#include "render/profile/embedded.h"

namespace korvel::render::profile {
namespace {

// Edits to the shipped profile's tested values have to be repeated here.
TEST(Korvel, ShippedProfile) {
  Result<KorvelProfile> p = Korvel();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->name, "korvel");
  EXPECT_EQ(p->listen_port, 4242);
  EXPECT_EQ(p->lighthouse_interval, 60);
  EXPECT_EQ(p->tun_dev, "korvel1");
  EXPECT_EQ(p->tun_mtu, 1300);
  EXPECT_EQ(p->default_platform, "linux");
  // The first member, ca, is empty: the profile gives no CA path for this platform.
  EXPECT_EQ(p->platforms.at("windows"), (PKIPaths{"", "C:\\ProgramData\\Korvel\\dadaze\\host.crt",
                                                  "C:\\ProgramData\\Korvel\\dadaze\\host.key"}));
  EXPECT_EQ(p->platforms.at("linux").cert, "/var/lib/korvel/dadaze/host.crt");
  EXPECT_EQ(p->platforms.at("android"), (PKIPaths{"", "host.crt", "host.key"}));
  EXPECT_EQ(p->edge_pki, (PKIPaths{"", "/etc/korvel/host.crt", "/etc/korvel/host.key"}));
  EXPECT_EQ(p->mobile.lighthouse_interval, 60);
  EXPECT_EQ(p->mobile.punchy_delay, "1s");
  EXPECT_EQ(p->nat64.region.String(), "fd14:4fbb:fff0::/44");
  EXPECT_EQ(p->nat64.pool.String(), "100.120.0.0/20");
  EXPECT_EQ(p->nat64.tun, "nat64");
  EXPECT_EQ(p->nat64.front_port, 4443);
}

// Each broken copy of the shipped file: one member replaced or removed.
TEST(Korvel, BrokenProfiles) {
  const std::string shipped(*EmbeddedProfile("profiles/korvel.json"));
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string s = shipped;
    size_t at = s.find(from);
    // Reports the snippet that the file no longer contains; the replace that follows then throws
    // std::out_of_range, because npos lies past the end.
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    std::string json;
    const char* error;
  };
  const Case cases[] = {
      {edit(", \"front_port\": 4443", ""), "korvel profile: incomplete"},
      {edit("\"tun_dev\": \"korvel1\"", "\"tun_dev\": \"\""), "korvel profile: incomplete"},
      {edit("\"default_platform\": \"linux\"", "\"default_platform\": \"macos\""),
       "korvel profile: incomplete"},
      {edit("\"name\": \"korvel\"", "\"name\": \"v0compat\""), "korvel profile: incomplete"},
      {edit("\"pool\": \"100.120.0.0/20\"", "\"pool\": \"\""), "korvel profile: incomplete"},
      {edit("\"pool\": \"100.120.0.0/20\"", "\"pool\": \"100.120.0.0\""),
       "korvel profile: netip.ParsePrefix(\"100.120.0.0\"): no '/'"},
      {"not json", "korvel profile: invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const Case& c : cases) {
    Result<KorvelProfile> p = LoadKorvelProfile(c.json);
    ASSERT_FALSE(p) << c.error;
    EXPECT_EQ(p.error().text(), c.error);
  }
  // The note and other unknown members are ignored.
  EXPECT_TRUE(LoadKorvelProfile(edit("\"name\"", "\"extra\": [1], \"name\"")));
}

}  // namespace
}  // namespace korvel::render::profile
