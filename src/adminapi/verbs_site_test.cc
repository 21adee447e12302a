/*
 * Checks the site, NAT and org prefix verbs at three depths. The grammar tests call the parsers
 * directly with tables of arguments. The SiteVerbs tests send whole requests through Do against a
 * seeded org, then compare the answers with what the database, the audit log and the notices hold.
 * The last test goes through the operator socket and the remote listener. Within a test the steps
 * build on each other: later checks count on the sites and resources that earlier ones left
 * behind.
 */
#include "adminapi/verbs_site.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adminapi/adminapi.h"
#include "adminapi/test_remote_fixture.h"
#include "base/json.h"
#include "core/core.h"

namespace korvel::adminapi {
namespace {

using adminclient::Args;
using adminclient::Response;
using testing::J;
using testing::S;

// Covers both forms a list argument can take, a JSON array and one string split at commas. An
// empty error_start marks a case that has to parse.
TEST(SiteVerbsGrammar, LanPrefixes) {
  struct Case {
    std::string name;
    Args args;
    std::vector<std::string> want;
    std::string error_start;  // when refused
  } cases[] = {
      {"absent", {}, {}, ""},
      {"an empty list", {{"lan_cidrs", J("[]")}}, {}, ""},
      {"one string split at commas and trimmed",
       {{"lan_cidrs", S("10.1.0.0/24, 10.2.0.0/24")}},
       {"10.1.0.0/24", "10.2.0.0/24"},
       ""},
      {"list elements trimmed, order kept",
       {{"lan_cidrs", J(R"([" 10.9.0.0/16 ", "10.3.0.0/24"])")}},
       {"10.9.0.0/16", "10.3.0.0/24"},
       ""},
      {"an address is no prefix",
       {{"lan_cidrs", S("10.1.0.0")}},
       {},
       "refused by policy: lan_cidrs: "},
      {"the first bad one refuses",
       {{"lan_cidrs", S("10.1.0.0/24,bad")}},
       {},
       "refused by policy: lan_cidrs: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<IPPrefix>> got = lanPrefixes(c.args);
    if (!c.error_start.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with(c.error_start)) << got.error().text();
      // Beyond the text, the error must still be recognised as kErrRefused after the argument's
      // name was put in front of it.
      EXPECT_TRUE(Is(got.error(), core::kErrRefused));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> texts;
    // Compared as text, so that a mismatch prints readable prefixes; comparing whole vectors
    // checks the order too.
    for (const IPPrefix& p : *got) texts.push_back(p.String());
    EXPECT_EQ(texts, c.want);
  }
}

// Pins how little the two parsers judge: -1 and 70000 pass as ports and "ftp" passes as a scheme,
// while text that isn't a number is refused.
TEST(SiteVerbsGrammar, NatPortsAndHTTPSFront) {
  struct PortCase {
    std::string name;
    Args args;
    std::vector<int64_t> want;
    bool refused;
  } ports[] = {
      {"absent", {}, {}, false},
      {"one string", {{"ports", S("443, 3389")}}, {443, 3389}, false},
      {"a sign, no range check",
       {{"ports", J(R"(["+22", "-1", "70000"])")}},
       {22, -1, 70000},
       false},
      {"a protocol suffix", {{"ports", J(R"(["443/tcp"])")}}, {}, true},
      {"a word", {{"ports", S("443,https")}}, {}, true},
  };
  for (const PortCase& c : ports) {
    SCOPED_TRACE(c.name);
    Result<std::vector<int64_t>> got = parseNatPorts(c.args);
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with("refused by policy: ports: "))
          << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }

  // An empty error means the text has to parse, and want is then the exact result. No value with
  // no error, as for the empty text, stands for a valid request without a front.
  struct FrontCase {
    std::string text;
    std::optional<core::HTTPSFront> want;
    std::string error;
  } fronts[] = {
      {"", std::nullopt, ""},
      {"8443", core::HTTPSFront{.lan_port = 8443, .upstream = "http"}, ""},
      {"8443:", core::HTTPSFront{.lan_port = 8443, .upstream = "http"}, ""},
      {"8443:https", core::HTTPSFront{.lan_port = 8443, .upstream = "https"}, ""},
      // The scheme and the port's range are the core's to judge.
      {"8443:ftp", core::HTTPSFront{.lan_port = 8443, .upstream = "ftp"}, ""},
      {"0:http", core::HTTPSFront{.lan_port = 0, .upstream = "http"}, ""},
      {"x:https", std::nullopt,
       R"(refused by policy: https: "x:https" isn't <lan-port>[:http|https])"},
      {":https", std::nullopt,
       R"(refused by policy: https: ":https" isn't <lan-port>[:http|https])"},
  };
  for (const FrontCase& c : fronts) {
    SCOPED_TRACE(c.text);
    Result<std::optional<core::HTTPSFront>> got = parseHTTPSFront(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

namespace verbs_site_test {

// An org with an IPv4 range and its zones; calls as the instance operator
// unless a test says otherwise.
class SiteVerbs : public testing::RemoteFixture {
 protected:
  // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
  // checked here before the seeding goes on.
  void SetUp() override {
    RemoteFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg("10.64.0.0/16");
    // The NAT tests put their resources in the second zone, resource-internal.
    Sql(fmt::format(
        "INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, shareable, colour) "
        "VALUES ('{0}', 'user', false, true, false, false, 'zone.user'), ('{0}', "
        "'resource-internal', true, true, false, false, 'zone.resourceInternal')",
        org));
  }

  // Sets org itself and overwrites any the caller passed. A test that needs another org or a dry
  // run calls Do directly.
  Response Op(std::string_view noun, std::string_view verb, Args args) {
    args["org"] = S(org);
    return Do(api.server(), ctx, api.Operator(), noun, verb, {.args = std::move(args)});
  }
  // Expects JSON in the result and gives a null value if it doesn't parse. Calling at() on that
  // throws, so callers check that the response is ok first.
  static boost::json::value ResultOf(const Response& r) {
    auto v = json::Parse(r.result.text);
    EXPECT_TRUE(v) << r.result.text;
    return v ? *v : boost::json::value();
  }
  // A site added through the verb; its id.
  std::string AddSite(std::string_view name, std::string_view lans, std::string_view slice = "") {
    // nat_slice is left out when empty, so the request has no such key at all. Since the helper
    // returns a value it can't use ASSERT; a failure is recorded and the id comes back empty.
    Args a{{"name", S(name)}, {"lan_cidrs", S(lans)}};
    if (!slice.empty()) a["nat_slice"] = S(slice);
    Response r = Op("site", "add", a);
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? std::string(ResultOf(r).at("site").as_string()) : "";
  }
  // A refusal whose text is want, or starts with it when want ends in ": "
  // (the parsers' own reasons follow).
  static void ExpectRefused(const Response& r, const std::string& want) {
    // The code is compared apart from the text, so an error with the right words but another kind
    // still fails.
    EXPECT_EQ(r.code, "refused");
    if (want.ends_with(": "))
      EXPECT_TRUE(r.error.starts_with(want)) << r.error;
    else
      EXPECT_EQ(r.error, want);
  }
  std::string SiteField(const std::string& site, std::string_view expr) {
    return Value(fmt::format("SELECT coalesce(({})::text, '<null>') FROM sites WHERE id = '{}'",
                             expr, site));
  }

  std::string org;
};

// Follows one org through a full add, a refused one, dry runs and an overlapping LAN. The list at
// the end must show exactly the two sites that were really added.
TEST_F(SiteVerbs, AddAndList) {
  Response r = Op("site", "add",
                  {{"name", S("Head Office")},
                   {"lan_cidrs", S("192.168.10.0/24")},
                   {"lan_iface", S("")},
                   {"nat_slice", S("")}});
  ASSERT_TRUE(r.ok) << r.error;
  std::string id(ResultOf(r).at("site").as_string());
  EXPECT_TRUE(id.starts_with("site_")) << id;
  EXPECT_EQ(SiteField(id, "lan_iface"), "<null>") << "an empty lan_iface is none";
  EXPECT_EQ(SiteField(id, "nat_slice"), "<null>");
  EXPECT_EQ(SiteField(id, "lan_cidrs"), "{192.168.10.0/24}");

  // The leading blank is the point: nat_slice isn't trimmed, unlike the elements of lan_cidrs, so
  // a prefix that is otherwise well formed is refused.
  Response bad = Op("site", "add", {{"name", S("x")}, {"nat_slice", S(" 10.99.0.0/24")}});
  EXPECT_EQ(bad.code, "refused");
  EXPECT_TRUE(bad.error.starts_with("refused by policy: --nat_slice: ")) << bad.error;

  // A dry run answers what it would do and keeps nothing.
  Response dry = Do(api.server(), ctx, api.Operator(), "site", "add",
                    {.args = {{"org", S(org)}, {"name", S("ghost")}}, .dry_run = true});
  ASSERT_TRUE(dry.ok) << dry.error;
  // A dry run wraps its result in "would", so the id sits one level deeper than in a real answer.
  EXPECT_TRUE(ResultOf(dry).at("would").at("site").as_string().starts_with("site_"));
  EXPECT_EQ(Count(fmt::format("FROM sites WHERE org_id = '{}' AND slug = 'ghost'", org)), 0);

  // A LAN overlapping another site's is kept and told once, after the
  // commit; a dry run tells nothing.
  {
    // Notices are shared with the server under api.mu. They are cleared here so that the counts
    // below see only what the next two requests cause.
    std::lock_guard l(api.mu);
    api.notices.clear();
  }
  Response overlap =
      Do(api.server(), ctx, api.Operator(), "site", "add",
         {.args = {{"org", S(org)}, {"name", S("shadow")}, {"lan_cidrs", S("192.168.10.128/25")}},
          .dry_run = true});
  ASSERT_TRUE(overlap.ok) << overlap.error;
  {
    std::lock_guard l(api.mu);
    EXPECT_TRUE(api.notices.empty()) << api.notices.front();
  }
  // The lower half of the same /24, addresses 0 to 127. It overlaps Head Office alone, which is
  // why exactly one notice is expected.
  AddSite("annex", "192.168.10.0/25");
  {
    std::lock_guard l(api.mu);
    ASSERT_EQ(api.notices.size(), 1u);
    EXPECT_NE(api.notices[0].find(" site-lan-overlap "), std::string::npos) << api.notices[0];
  }

  Response list = Op("site", "list", {});
  ASSERT_TRUE(list.ok) << list.error;
  // Kept in a variable because the array below is a reference into it; taken from a temporary it
  // would dangle.
  boost::json::value sites_doc = ResultOf(list);
  const boost::json::array& sites = sites_doc.as_array();
  // The ghost and shadow dry runs must not show up here.
  ASSERT_EQ(sites.size(), 2u);
  // annex was added second and still comes first, which shows that the order isn't the order of
  // adding.
  EXPECT_EQ(sites[0].at("slug"), boost::json::value("annex")) << "by slug";
  EXPECT_EQ(sites[1].at("id"), boost::json::value(id));
  // Pins the number of fields in a row, so a field added to or dropped from the site's JSON needs
  // a change here.
  EXPECT_EQ(sites[1].as_object().size(), 10u) << json::Marshal(sites[1]);
}

// Several cases break more than one rule at once, and the expected text shows which check comes
// first. With a bad nat_slice next to lan_cidrs the answer is about the combination, so that check
// runs before the slice is parsed.
TEST_F(SiteVerbs, SetRefusesInOrderBeforeAnyChange) {
  std::string site = AddSite("north", "192.168.30.0/24");
  const std::string nat64 =
      "refused by policy: a site's IPv6 NAT /96 never changes: its addresses are in names and "
      "configs";
  const std::string nothing =
      "refused by policy: site set changes --lan_iface, --lan_cidrs or --nat_slice";
  const std::string alone =
      "refused by policy: site set --nat_slice goes on its own: run --lan_iface or --lan_cidrs as "
      "a separate site set";
  struct Case {
    std::string name;
    Args args;
    std::string error;  // exact, or the start when it ends in ": "
  } cases[] = {
      {"nat64_prefix alone", {{"nat64_prefix", S("")}}, nat64},
      {"nat64_prefix before everything",
       {{"nat64_prefix", S("x")}, {"nat_slice", S("bad")}, {"lan_iface", S("eth1")}},
       nat64},
      {"nothing to change", {}, nothing},
      {"nat_slice with lan_iface", {{"nat_slice", S("")}, {"lan_iface", S("eth1")}}, alone},
      {"nat_slice with lan_cidrs", {{"nat_slice", S("bad")}, {"lan_cidrs", J("[]")}}, alone},
      {"nat_slice doesn't parse",
       {{"nat_slice", S("10.0.0.0/33")}},
       "refused by policy: --nat_slice: "},
      {"lan_cidrs don't parse", {{"lan_cidrs", S("x")}}, "refused by policy: lan_cidrs: "},
  };
  // Taken after the site was added, whose own audit line must not count against the refused calls.
  int64_t audit = AuditLines(ParsedOrg(org));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args a = c.args;
    // Filled in per case, since the site's id is known only at run time.
    a["site"] = S(site);
    Response r = Op("site", "set", a);
    ExpectRefused(r, c.error);
  }
  EXPECT_EQ(AuditLines(ParsedOrg(org)), audit);
  // Two of the cases carried eth1, so a value here would mean that a refused request had still
  // changed the site.
  EXPECT_EQ(SiteField(site, "lan_iface"), "<null>");
}

TEST_F(SiteVerbs, SetRunsEachChangeOnItsOwn) {
  std::string site = AddSite("south", "192.168.40.0/24", "10.200.0.0/29");
  ASSERT_EQ(SiteField(site, "nat_slice"), "10.200.0.0/29");
  // Names the site by its name, while the later call uses the id: the verb takes both.
  Response removed = Op("site", "set", {{"site", S("south")}, {"nat_slice", S("")}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(SiteField(site, "nat_slice"), "<null>") << "an empty nat_slice removes it";

  // A NAT resource at 192.168.40.10 keeps the LAN list from moving away
  // from it; the interface change before it stays.
  Sql(fmt::format(
      "INSERT INTO nat_mappings (org_id, id, site_id, family, nat_ip, lan_ip, zone) VALUES "
      "('{}', '{}', '{}', 'v6', 'fd00:1::c0a8:280a', '192.168.40.10', 'resource-internal')",
      org, NewID("nat"), site));
  Response split =
      Op("site", "set",
         {{"site", S(site)}, {"lan_iface", S("eth1")}, {"lan_cidrs", S("192.168.41.0/24")}});
  EXPECT_FALSE(split.ok);
  EXPECT_EQ(split.code, "refused") << split.error;
  // The split result: the interface is the new one and the LAN list is still the old one, although
  // the request as a whole failed.
  EXPECT_EQ(SiteField(site, "lan_iface"), "eth1");
  EXPECT_EQ(SiteField(site, "lan_cidrs"), "{192.168.40.0/24}");
}

TEST_F(SiteVerbs, NatAddSetRemoveAndList) {
  std::string site = AddSite("plant", "192.168.50.0/24", "10.210.0.0/29");
  // A case breaks one rule and is otherwise plausible, so the text can be tied to that rule. The
  // first lan_ip has three parts only, which is no address.
  struct Case {
    std::string name;
    Args args;
    std::string error;  // exact, or the start when it ends in ": "
  } refusals[] = {
      {"lan_ip", {{"lan_ip", S("192.168.50")}}, "refused by policy: lan_ip: "},
      {"ipv4 with a name",
       {{"lan_ip", S("192.168.50.9")}, {"ipv4", J("true")}, {"name", S("cam")}},
       "refused by policy: an --ipv4 resource takes no name: names answer AAAA only (ADR-7)"},
      {"nat_ip",
       {{"lan_ip", S("192.168.50.9")}, {"nat_ip", S("nope")}},
       "refused by policy: nat_ip: "},
      {"a port with its protocol",
       {{"lan_ip", S("192.168.50.9")}, {"name", S("cam")}, {"ports", S("443/tcp")}},
       "refused by policy: ports: "},
      {"a front that isn't a port",
       {{"lan_ip", S("192.168.50.9")}, {"name", S("cam")}, {"https", S("x:https")}},
       R"(refused by policy: https: "x:https" isn't <lan-port>[:http|https])"},
      // These pass the verb and are the core's refusals.
      {"IPv6 without a name",
       {{"lan_ip", S("192.168.50.9")}},
       "refused by policy: an IPv6 NAT resource needs --name: it is reached by name"},
      {"an unknown scheme",
       {{"lan_ip", S("192.168.50.9")}, {"name", S("cam")}, {"https", S("8443:ftp")}},
       "refused by policy: https: upstream must be http or https"},
      {"an IPv4 resource with a front",
       {{"lan_ip", S("192.168.50.9")}, {"ipv4", J("true")}, {"https", S("8443")}},
       "refused by policy: --https and --state are for IPv6 NAT resources (an IPv4 one has no "
       "name)"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    Args a = c.args;
    a["site"] = S(site);
    Response r = Op("nat", "add", a);
    ExpectRefused(r, c.error);
  }
  // Counted once after the loop: none of the refused adds may have left a row.
  EXPECT_EQ(Count(fmt::format("FROM nat_mappings WHERE org_id = '{}'", org)), 0);

  // Names no family and gets v6, the default. The site is given by name here and by id in the IPv4
  // add.
  Response v6 = Op("nat", "add",
                   {{"site", S("plant")},
                    {"lan_ip", S("192.168.50.20")},
                    {"name", S("printer")},
                    {"zone", S("resource-internal")},
                    {"ports", S("443, 3389")},
                    {"https", S("8443")},
                    {"icon", S("printer")}});
  ASSERT_TRUE(v6.ok) << v6.error;
  boost::json::value added = ResultOf(v6);
  EXPECT_EQ(added.at("family"), boost::json::value("v6"));
  EXPECT_EQ(added.at("name"), boost::json::value("printer"));
  std::string id(added.at("nat").as_string());

  Response v4 = Op("nat", "add",
                   {{"site", S(site)},
                    {"lan_ip", S("192.168.50.21")},
                    {"ipv4", J("true")},
                    {"zone", S("resource-internal")}});
  ASSERT_TRUE(v4.ok) << v4.error;
  boost::json::value four = ResultOf(v4);
  EXPECT_EQ(four.at("family"), boost::json::value("v4"));
  EXPECT_TRUE(four.at("nat_ip").as_string().starts_with("10.210.0.")) << json::Marshal(four);
  // The key must be missing altogether, not present with an empty value.
  EXPECT_FALSE(four.as_object().contains("name"));

  // Sends a new request each time and indexes the rows by id, so the checks don't depend on the
  // order of the list and see the state after the last change.
  auto listed = [&] {
    Response l = Op("nat", "list", {});
    EXPECT_TRUE(l.ok) << l.error;
    std::map<std::string, boost::json::value> by_id;
    // Held in a local so the array outlives the loop that walks it.
    boost::json::value doc = ResultOf(l);
    for (const auto& e : doc.as_array()) by_id[std::string(e.at("id").as_string())] = e;
    return by_id;
  };
  auto before = listed();
  ASSERT_EQ(before.size(), 2u);
  // The text "443, 3389" has become a list of numbers in the order given.
  EXPECT_EQ(json::Marshal(before[id].at("ports")), "[443,3389]");
  // The add gave only "8443"; the scheme http was filled in by parseHTTPSFront.
  EXPECT_EQ(json::Marshal(before[id].at("https")), R"({"lan_port":8443,"upstream":"http"})");

  // The value is false on purpose: the key being there is enough to be refused.
  Response family = Op("nat", "set", {{"id", S(id)}, {"ipv4", J("false")}});
  EXPECT_EQ(family.error,
            "refused by policy: a NAT resource's family isn't changeable: remove it and add it "
            "again");
  // Sends the zone it already has, so the call succeeds while icon is absent, and the next line
  // can check that the icon is still there.
  ASSERT_TRUE(Op("nat", "set", {{"id", S(id)}, {"zone", S("resource-internal")}}).ok);
  EXPECT_EQ(listed()[id].at("icon"), boost::json::value("printer")) << "no icon key: kept";
  // Shows both ways to clear a field: the icon by an empty value, the front by its own flag.
  Response cleared = Op("nat", "set", {{"id", S(id)}, {"icon", S("")}, {"no_https", J("true")}});
  ASSERT_TRUE(cleared.ok) << cleared.error;
  auto after = listed();
  EXPECT_FALSE(after[id].as_object().contains("icon")) << json::Marshal(after[id]);
  EXPECT_FALSE(after[id].as_object().contains("https")) << json::Marshal(after[id]);

  Response removed = Op("nat", "remove", {{"id", S(id)}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(removed.result.text, R"({"ok":true})");
  // The resource left is the IPv4 one.
  EXPECT_EQ(listed().size(), 1u);
}

// Runs both halves of nat-prefix add, then the size check of v4 add.
TEST_F(SiteVerbs, OrgPrefixAndRange) {
  Response local = Op("org", "nat-prefix add", {});
  ASSERT_TRUE(local.ok) << local.error;
  boost::json::value p = ResultOf(local);
  // Without an approval the prefix comes at once, and its source is reported as local.
  EXPECT_EQ(p.at("source"), boost::json::value("local"));
  EXPECT_TRUE(p.at("prefix").as_string().ends_with("/64")) << json::Marshal(p);
  // With an approval the run finishes that registry request instead.
  Response finish = Op("org", "nat-prefix add", {{"approval", S("apr_nothing")}});
  // The id matches no approval, so not_found shows that the approval branch was taken and that no
  // prefix was given out in its place.
  EXPECT_EQ(finish.code, "not_found") << finish.error;
  // Two requests and one audit line: only the first succeeded.
  EXPECT_EQ(
      Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'org.nat-prefix.add'", org)), 1);

  // The range's size is checked before the CA rotation (the signed trust
  // verbs' test runs the rotation itself).
  OrgID bare = SeedOrg();
  // Do is called directly because Op would put the fixture's org, which already has an IPv4 range,
  // in place of the bare one.
  Response sized = Do(api.server(), ctx, api.Operator(), "org", "v4 add",
                      {.args = {{"org", S(bare)}, {"size", J("25")}}});
  EXPECT_EQ(sized.error, "refused by policy: size /25: an added IPv4 range is a /24, /23 or /22");
}

// The rows as both listeners serve them: the verb table's help texts over
// the operator socket, a read there and one over the remote listener.
TEST_F(SiteVerbs, ServedOverBothListeners) {
  // The help texts and the first read below go over this socket, so it is opened before either.
  remote.OpenOperatorSocket();
  std::map<std::string, std::string> help = remote.ServedHelp();
  ASSERT_FALSE(help.empty());
  // These are literal copies of the texts in siteVerbs, so rewording a row's help there has to be
  // repeated here.
  const std::map<std::string, std::string> want = {
      {"site add", "add a site"},
      {"site set",
       "change a site's LAN NIC, LAN ranges or IPv4 NAT range (its IPv6 NAT /96 never changes)"},
      {"site list", "the org's sites"},
      {"nat add",
       "make a LAN IPv4 host reachable: by default an IPv6 address in the site's NAT /96 and a "
       "name; --ipv4 maps it into the site's IPv4 slice instead (a 1:1 NAT, no name)"},
      {"nat set",
       "change a NAT resource's name, ports, zone, profiles or HTTPS front (the family isn't "
       "changeable: remove and add)"},
      {"nat remove", "remove a NAT mapping"},
      {"nat list", "the org's NAT resources: family, address, name and site"},
      {"org nat-prefix add",
       "give the org another IPv6 NAT /64, drawn from Korvel's NAT pool (fd14:4fbb:fff0::/44); "
       "--approval submits a registry request approved earlier"},
      {"org v4 add",
       "give an org with no IPv4 range one from Korvel's pool (a /24; --size 23 or 22 for more): "
       "stages a CA carrying it for the Owner's trust doc; korvel ca flip then gives the org the "
       "range and its devices their addresses"},
  };
  // A row that isn't served gives an empty string through operator[], which fails the comparison
  // and prints its key.
  for (const auto& [key, text] : want) EXPECT_EQ(help[key], text) << key;

  std::string site = AddSite("depot", "192.168.60.0/24");
  auto local = remote.Send(*remote.op, "POST", "/v1/admin/nat/list",
                           json::Marshal(boost::json::value{{"args", {{"org", org}}}}));
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->status, 200) << local->body;
  // A site without NAT resources still answers an empty array, not null.
  EXPECT_EQ(remote.Answer(*local).result.text, "[]");

  // The remote is seeded as admin, while site list is a viewer's row, so the higher role has to be
  // able to read it too.
  Remote admin = remote.SeedRemote("admin", "", org);
  auto got = remote.PostRemote("/v1/admin/site/list",
                               remote.Sealed(admin.d, remote.VerbBody(admin, "site list")));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200) << got->body;
  Response r = remote.Answer(*got);
  ASSERT_TRUE(r.ok) << r.error;
  boost::json::value sites = ResultOf(r);
  // Each test seeds its own org, so the site added above is the only one the remote may see.
  ASSERT_EQ(sites.as_array().size(), 1u);
  EXPECT_EQ(sites.as_array()[0].at("id"), boost::json::value(site));
}

}  // namespace verbs_site_test
}  // namespace
}  // namespace korvel::adminapi
