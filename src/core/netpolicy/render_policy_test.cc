/*
 * Tests the decoding of stored policy inputs at two levels. The port and grant tests call the
 * decoders on values built in place. The RenderPolicyInputs tests write rows with raw SQL, so they
 * can store selectors, profiles and grants that don't decode, under an org that SetUp seeds. They
 * read those rows back through policyInputs in a snapshot and through CheckRenderInputs, and
 * expect a bad rule or profile to give the same error from both apart from the "core: " prefix.
 */
#include "core/netpolicy/render_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace rd = render::dadaze;

// A plus sign counts only directly before digits, so "+443" is 443 while "+" and "+-1" stay text.
// The long run of nines exceeds int64 and stays text too, instead of wrapping or being clamped.
TEST(RenderPolicyPortValue, NumbersBecomeIntegersAndEverythingElseStaysText) {
  struct Case {
    std::string in;
    rd::PortValue want;
  } cases[] = {
      {"any", "any"},
      {"profiles", "profiles"},
      {"443", int64_t{443}},
      {"0443", int64_t{443}},
      {"+443", int64_t{443}},
      {"-1", int64_t{-1}},
      {"8000-8100", "8000-8100"},
      {"https", "https"},
      {"", ""},
      {"+", "+"},
      {"+-1", "+-1"},
      {"1 2", "1 2"},
      {"99999999999999999999", "99999999999999999999"},
  };
  for (const Case& c : cases) EXPECT_EQ(portValue(c.in), c.want) << c.in;
}

// One grant is decoded whole, then again with a single column broken, so the second result shows
// which column the error names.
TEST(RenderPolicyGrant, ColumnsDecodeLenientlyAndTheFirstBadOneIsNamed) {
  store::db::Grant g;
  g.id = "grt_1";
  g.resources = {R"({"devices":["dev_1"],"groups":["web"],"nat":["nat_1"],"tags":["x"]})"};
  g.ports = {R"([{"port":"443","proto":"tcp"}])"};
  g.endpoints = {R"([{"kind":"lighthouse","vpn_addr":"fd00::1","underlay":["192.0.2.1:4242"]}])"};
  g.granted_names = {R"([{"label":"www","aaaa":["fd00::2"],"state":"public"}])"};
  auto d = decodeGrant(g);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Resources.devices, std::vector<std::string>{"dev_1"});
  EXPECT_EQ(d->Resources.nat, std::vector<std::string>{"nat_1"});
  ASSERT_EQ(d->Ports.size(), 1u);
  EXPECT_EQ(d->Ports[0].port, "443");
  ASSERT_EQ(d->Endpoints.size(), 1u);
  EXPECT_EQ(d->Endpoints[0].underlay, std::vector<std::string>{"192.0.2.1:4242"});
  ASSERT_EQ(d->Granted.size(), 1u);
  EXPECT_EQ(d->Granted[0].label, "www");

  // Blank columns decode to nothing.
  store::db::Grant blank;
  // Spaces alone are not valid JSON, so the decoder has to take them as an empty column rather
  // than parse them. The columns left unset here must come out empty as well.
  blank.id = "grt_2";
  blank.resources = {"  "};
  auto b = decodeGrant(blank);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(b->Resources.devices.empty());
  EXPECT_TRUE(b->Endpoints.empty());

  // Only endpoints changes. Resources and ports are decoded before it and still hold valid JSON,
  // so the error has to name endpoints.
  g.endpoints = {"[{"};
  auto bad = decodeGrant(g);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrRenderInput));
  EXPECT_TRUE(
      bad.error().text().starts_with("grant grt_1 endpoints: render input doesn't decode: "))
      << bad.error().text();
}

class RenderPolicyInputs : public testing::PolicyRowsFixture {
 protected:
  void SetUp() override {
    PolicyRowsFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it is tested
    // here before anything is seeded.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    SeedNewOrgZones(ParsedOrg(org));
  }
  void Rule(std::string_view id, std::string_view direction, std::string_view ports,
            std::string_view selector, std::string_view to_zone = "") {
    // The doubled braces are fmt's escape: the database receives '{ops}', an array literal with
    // one group. An empty selector is stored as SQL NULL, while the text "null" is stored as a
    // JSON null, so tests can cover both.
    Sql(fmt::format(
        "INSERT INTO firewall_rules (org_id, id, direction, ports, proto, from_ca, from_groups, "
        "to_zone, to_selector, source) VALUES ('{}', '{}', '{}', '{}', 'tcp', 'own', '{{ops}}', "
        "{}, {}, 'admin')",
        org, id, direction, ports, to_zone.empty() ? "NULL" : fmt::format("'{}'", to_zone),
        selector.empty() ? "NULL" : fmt::format("'{}'", selector)));
  }
  // An empty owner stores a NULL org_id, which makes a shipped profile visible beyond this test's
  // org. Names for such rows should come from Unique so that runs don't collide.
  void Profile(std::string_view owner, std::string_view name, std::string_view ports) {
    Sql(fmt::format("INSERT INTO profiles (org_id, name, ports) VALUES ({}, '{}', '{}')",
                    owner.empty() ? "NULL" : fmt::format("'{}'", owner), name, ports));
  }
  // The model is passed on as it is, not reset, so rules from an earlier call stay in it.
  Status Inputs(rd::Org& in) {
    return core.DB->Snapshot(
        ctx, org, [&](store::Tx& tx) { return policyInputs(ctx, tx, ParsedOrg(org), in); });
  }
  // A unique profile name for the shared catalog rows.
  std::string Unique(std::string_view base) { return fmt::format("{}-{}", base, Serial()); }

  std::string org;
};

TEST_F(RenderPolicyInputs, RulesZonesAndProfilesFillTheModel) {
  Rule("r1", "inbound", "443", R"({"groups":["web"],"kinds":["gateway"]})", "user");
  Rule("r2", "inbound", "any", "null");
  // This selector would fail to decode if it were read. The test passing shows that outbound rules
  // are left out before their selectors are decoded.
  Rule("r3", "outbound", "53", R"({"tags":["never read"]})");
  Rule("r4", "inbound", "8000-8100", "");
  const std::string web = Unique("web");
  const std::string empty = Unique("empty");
  Profile("", web, "[80]");
  // The three elements cover the three kinds of port value: an integer, a string that stays a
  // string even though it holds digits, and a fraction.
  Profile(org, web, R"([443, "8443", 1.5])");
  Profile(org, empty, "null");

  rd::Org in;
  // Entries placed beforehand tell replacing from appending: the stale zone has to go, the kept
  // rule has to stay first.
  in.Zones["stale"] = {};
  in.Rules.push_back({.ID = "kept"});
  ASSERT_TRUE(Inputs(in)) << "policy inputs";

  ASSERT_EQ(in.Rules.size(), 4u);  // the one there, then the inbound rules by id
  EXPECT_EQ(in.Rules[0].ID, "kept");
  const rd::Rule& r1 = in.Rules[1];
  EXPECT_EQ(r1.ID, "r1");
  EXPECT_EQ(r1.Port, rd::PortValue(int64_t{443}));
  EXPECT_EQ(r1.Proto, "tcp");
  EXPECT_EQ(r1.FromCA, "own");
  EXPECT_EQ(r1.FromGroups, std::vector<std::string>{"ops"});
  EXPECT_EQ(r1.ToZones, std::vector<std::string>{"user"});
  EXPECT_EQ(r1.ToGroups, std::vector<std::string>{"web"});
  EXPECT_EQ(r1.ToKinds, std::vector<std::string>{"gateway"});
  EXPECT_TRUE(r1.ToDevices.empty());
  EXPECT_EQ(r1.Source, "admin");
  // Index 2 is r2 with a JSON null selector and index 3 is r4 with an SQL NULL. Both must mean no
  // restriction on the target, not an error.
  for (size_t i : {2, 3}) {
    EXPECT_TRUE(in.Rules[i].ToZones.empty()) << in.Rules[i].ID;
    EXPECT_TRUE(in.Rules[i].ToGroups.empty() && in.Rules[i].ToDevices.empty() &&
                in.Rules[i].ToKinds.empty())
        << in.Rules[i].ID;
  }
  EXPECT_EQ(in.Rules[3].Port, rd::PortValue("8000-8100"));

  EXPECT_FALSE(in.Zones.contains("stale"));
  ASSERT_EQ(in.Zones.size(), 4u);
  EXPECT_TRUE(in.Zones.at("resource-external").Shareable);
  EXPECT_TRUE(in.Zones.at("infra").TechsOnly);
  EXPECT_FALSE(in.Zones.at("user").TakesProfiles);

  ASSERT_TRUE(in.Catalog.contains(web));
  EXPECT_EQ(in.Catalog.at(web).ports,
            (std::vector<rd::PortValue>{int64_t{443}, std::string("8443"), 1.5}))
      << "the org's profile replaces the shipped one";
  ASSERT_TRUE(in.Catalog.contains(empty));
  EXPECT_TRUE(in.Catalog.at(empty).ports.empty());
}

TEST_F(RenderPolicyInputs, BadStoredInputsFailTheRenderAndTheCheck) {
  // The active laptop is needed: without a machine that renders a configuration, the check would
  // pass before reading any rule.
  std::string dev = SeedDevice(ParsedOrg(org), "laptop");
  ASSERT_TRUE(CheckRenderInputs(core, ctx, ParsedOrg(org)));

  // A selector member other than groups, devices and kinds.
  Rule("r1", "inbound", "any", R"({"tags":["web"]})");
  rd::Org in;
  Status st = Inputs(in);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrRenderInput));
  EXPECT_EQ(
      st.error().text(),
      R"(core: firewall rule r1 to_selector: render input doesn't decode: json: unknown field "tags")");
  Status check = CheckRenderInputs(core, ctx, ParsedOrg(org));
  ASSERT_FALSE(check);
  EXPECT_EQ(
      check.error().text(),
      R"(firewall rule r1 to_selector: render input doesn't decode: json: unknown field "tags")");

  // Only edge hosts and splash servers are active: nothing renders a configuration.
  Sql(fmt::format("UPDATE devices SET status = 'revoked' WHERE id = '{}'", dev));
  // The bad rule r1 is still stored, so a pass here can only come from the check stopping before
  // it reads the rules.
  SeedDevice(ParsedOrg(org), "edge", "edgehost");
  SeedDevice(ParsedOrg(org), "splash", "splash");
  EXPECT_TRUE(CheckRenderInputs(core, ctx, ParsedOrg(org)));

  // With r1 gone, the bad profile is the first failure met, and the gateway makes the org one that
  // renders again.
  Sql(fmt::format("DELETE FROM firewall_rules WHERE org_id = '{}'", org));
  SeedDevice(ParsedOrg(org), "gw", "gateway");
  const std::string name = Unique("bad");
  Profile(org, name, R"({"not":"a list"})");
  st = Inputs(in);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrRenderInput));
  EXPECT_TRUE(st.error().text().starts_with(
      fmt::format("core: profile {} ports: render input doesn't decode: ", name)))
      << st.error().text();
  check = CheckRenderInputs(core, ctx, ParsedOrg(org));
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().text().starts_with(
      fmt::format("profile {} ports: render input doesn't decode: ", name)))
      << check.error().text();
}

TEST_F(RenderPolicyInputs, TheCheckReadsGrantsOnlyOnTheNativeProfileWithARegistry) {
  SeedDevice(ParsedOrg(org), "laptop");
  std::string grant = SeedGrant(ParsedOrg(org), {.role = "grantee", .resources = "{}"});
  // The bad endpoints value stays in place through all three checks below. Only the registry and
  // the render profile change, so they alone decide whether the grant is read.
  Sql(fmt::format("UPDATE grants SET endpoints = '{{\"not\":\"a list\"}}' WHERE id = '{}'", grant));

  EXPECT_TRUE(CheckRenderInputs(core, ctx, ParsedOrg(org))) << "no registry settings";
  // Default settings are enough: the check depends on a registry being present, not on what it
  // holds.
  core.Registry = std::make_shared<RegistryConfig>();
  Status st = CheckRenderInputs(core, ctx, ParsedOrg(org));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrRenderInput));
  EXPECT_TRUE(st.error().text().starts_with(fmt::format("grant {} endpoints: ", grant)))
      << st.error().text();
  Sql(fmt::format("UPDATE orgs SET render_profile = 'v0compat' WHERE id = '{}'", org));
  EXPECT_TRUE(CheckRenderInputs(core, ctx, ParsedOrg(org))) << "v0compat";
}

}  // namespace
}  // namespace korvel::core
