/*
 * Checks the shipped v0compat profile, the loader's errors on broken JSON, the choice of platform
 * with its warning, and the reading of stored policies. The error texts are compared in full, so
 * they also pin down which step refuses an input: the decoder or the checks after it.
 */
#include "render/profile/v0compat.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace korvel::render::profile {
namespace {

TEST(V0Compat, ShippedProfile) {
  Result<V0Profile> p = V0Compat();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->name, "v0compat");
  EXPECT_EQ(p->overlay_supernet.String(), "100.124.0.0/14");
  EXPECT_EQ(p->nat_supernet.String(), "100.116.0.0/14");
  EXPECT_EQ(p->egress_floor, 24);
  // An arming entry is carried by gateways but not yet routed by endpoints, whose list has
  // "active" alone.
  EXPECT_EQ(p->egress_gateway_statuses, (std::vector<std::string>{"arming", "active"}));
  EXPECT_EQ(p->egress_endpoint_statuses, (std::vector<std::string>{"active"}));
  // A /26 holds 64 addresses and 320 is 5 times 64, so offsets 320 to 382 lie within the one block
  // 320 to 383 and leave out its last address.
  EXPECT_EQ(p->dev_ranges.at("external"), (std::array<int64_t, 2>{320, 382}));
  EXPECT_EQ(p->external_prefix_bits, 26);
  EXPECT_EQ(p->groups.techs, "zindu-techs");
  EXPECT_EQ(p->platforms.at("windows").cert, "C:\\ProgramData\\ZinduDadaze\\dadaze\\host.crt");
  EXPECT_EQ(p->infra_pki.key, "/etc/dadaze/host.key");
  EXPECT_EQ(p->default_platform, "windows");
  EXPECT_EQ(p->lighthouse_placeholder, "REPLACE:4242");
  EXPECT_EQ(p->external_outbound_port, 3389);
}

TEST(V0Compat, BrokenProfiles) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The second object has no overlay_supernet, which leaves an invalid prefix, and the third has a
  // certificate path but no key. The last two fail while decoding, so they report the decoder's
  // error although they are incomplete as well.
  const Case cases[] = {
      {R"({"name":"korvel","overlay_supernet":"100.124.0.0/14"})", "v0compat profile: incomplete"},
      {R"({"name":"v0compat","platforms":{"windows":{"key":"k"}},"default_platform":"windows"})",
       "v0compat profile: incomplete"},
      {R"({"name":"v0compat","overlay_supernet":"100.124.0.0/14","platforms":{"windows":{"cert":"c"}},"default_platform":"windows"})",
       "v0compat profile: incomplete"},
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

TEST(V0Compat, ResolvePlatform) {
  Result<V0Profile> p = V0Compat();
  ASSERT_TRUE(p);
  std::vector<std::string> logged;
  // The lambda captures nothing and reaches the vector through arg, so logged must outlive its
  // time as the sink.
  SetLogSink(
      [](void* arg, std::string_view l) {
        static_cast<std::vector<std::string>*>(arg)->emplace_back(l);
      },
      &logged);
  EXPECT_EQ(ResolvePlatform(*p, " Linux "), "linux");
  EXPECT_EQ(ResolvePlatform(*p, ""), "windows");
  // Neither a known system, even padded and capitalized, nor an empty text logs a warning.
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(ResolvePlatform(*p, "macos"), "windows");
  // Detached before the ASSERT below, which can leave the test early and would otherwise keep the
  // sink pointing at a destroyed vector.
  SetLogSink(nullptr, nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("render: unknown agent_os, using the default platform"),
            std::string::npos);
  EXPECT_NE(logged[0].find("macos"), std::string::npos);
}

TEST(V0Policy, Reader) {
  Result<V0Policy> p = ParseV0Policy(R"({
    "lighthouse_endpoints": {"100.124.4.3": "lh1.example:4242"},
    "gateways": ["100.124.4.1"],
    "nat_sites": [{"site": "hq", "slice": "100.116.0.0/24", "gateways": []}],
    "am_relay": false,
    "egress": ["a note", {"name": "bank", "cidrs": ["8.8.8.0/24"], "status": "active"}, null, 7, []]
  })");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->lighthouse_endpoints.at("100.124.4.3"), "lh1.example:4242");
  // Compared as an optional, because a stored false differs from an absent member.
  EXPECT_EQ(p->am_relay, std::optional<bool>(false));
  // Of the five egress elements only the object is kept.
  ASSERT_EQ(p->egress.size(), 1u);
  EXPECT_EQ(p->egress[0], (EgressEntry{"bank", {"8.8.8.0/24"}, "active", {}, {}, {}}));
  EXPECT_EQ(p->nat_sites, (std::vector<V0NATSite>{{"hq", "100.116.0.0/24", {}}}));

  Result<V0Policy> none = ParseV0Policy(R"({"egress": null})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->egress.empty());
  // Tests that am_relay is unset, not that it is false.
  EXPECT_FALSE(none->am_relay);

  struct Bad {
    const char* json;
    const char* error;
  };
  // Only an error inside an egress object gets the "egress entry" prefix. An egress that is no
  // array fails in the first pass, whose element type shows in the message as json.RawMessage.
  const Bad bad[] = {
      {R"({"egress": [{"cidrs": 5}]})",
       "egress entry: json: cannot unmarshal number into field EgressEntry.cidrs of type "
       "[]string"},
      {R"({"gateways": "x"})",
       "json: cannot unmarshal string into field V0Policy.gateways of type []string"},
      {R"({"egress": {}})",
       "json: cannot unmarshal object into field V0Policy.egress of type []json.RawMessage"},
      {"[", "unexpected end of JSON input"},
  };
  for (const Bad& b : bad) {
    Result<V0Policy> r = ParseV0Policy(b.json);
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error().text(), b.error) << b.json;
  }
}

}  // namespace
}  // namespace korvel::render::profile
