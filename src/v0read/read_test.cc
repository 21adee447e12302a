/*
 * Checks Parse by building a good read file as a JSON tree, editing that tree in place, turning it
 * into text and parsing the text. Most cases compare the whole failure text, so they pin both the
 * wording and which rule speaks first when an edit breaks two. The small helpers at the top return
 * references into the tree, and the tables hold lambdas that use them to make one edit set per
 * case. Cases start from their own new tree, so no edit reaches the next case. The last test
 * parses an edited file that still obeys the rules and asks the accessors about it.
 */
#include "v0read/read.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "v0read/testing/readfile.h"

namespace korvel::v0read {
namespace {

namespace bj = boost::json;
using testing::ValidRead;

// as_object checks the kind and throws on anything but an object, so a wrong path in a test stops
// it instead of editing the wrong place.
bj::object& O(bj::value& v) { return v.as_object(); }
// In this unnamed namespace Org means this function and hides the record struct of the same name.
// operator[] adds a null member when the key is absent, and as_object then throws on that null.
bj::object& Org(bj::object& r) { return r["org"].as_object(); }
// The array index isn't range-checked, so i has to be a device the tree holds; the good file has
// three, 0 to 2.
bj::object& Dev(bj::object& r, size_t i) { return r["devices"].as_array()[i].as_object(); }
// Reaches the first inbound rule of device 0, which is why the rule cases expect paths with
// devices[0] and inbound[0]. The device has to keep at least one inbound rule.
bj::object& Rule0(bj::object& r) {
  return Dev(r, 0)["firewall"].as_object()["inbound"].as_array()[0].as_object();
}
// Works for the members of org that are arrays of objects, such as sites, infra, nat, egress and
// lighthouses. The result is a reference into the array, so it doesn't outlive a change that moves
// the array's elements.
bj::object& Row(bj::object& r, const char* member, size_t i) {
  return Org(r)[member].as_array()[i].as_object();
}

// Runs the same checks on both formats, so the expectations that differ are written in terms of
// v1.
TEST(ReadParseTest, ValidFilesParse) {
  for (bool v1 : {false, true}) {
    auto r = Parse(testing::Text(ValidRead(v1)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->devices.size(), 3u);
    EXPECT_EQ(r->devices[0].addr.String(), "10.1.0.10");
    EXPECT_EQ(r->org.prefix.String(), "10.1.0.0/16");
    auto inf = r->Infra();
    ASSERT_EQ(inf.sites.size(), 2u);
    EXPECT_EQ(inf.nat[0].site, "Main Office");  // as written, not a slug
    // Site 0 has a slice in format 2 and none in format 1, where the member doesn't exist. Site 1
    // has none in either: its format 2 value is null, which is allowed, while leaving the member
    // out is refused.
    EXPECT_EQ(inf.sites[0].nat_slice.has_value(), !v1);
    EXPECT_FALSE(inf.sites[1].nat_slice.has_value());
    EXPECT_EQ(inf.rows[0].host, v1 ? "" : "hyperv");
  }
}

// One row of the rule table. breakIt edits the tree before it becomes text and may make several
// edits, or harmless ones when want is empty.
struct Case {
  const char* name;
  std::function<void(bj::object&)> breakIt;
  const char* want;  // the whole failure text; "" for a file that passes
};

// Since the full text is compared, an edit that would break a second rule as well also fixes the
// order in which Parse checks them. Changing that order in the parser can change which text a case
// gets.
TEST(ReadParseTest, EachRuleRefusesWithItsText) {
  const Case cases[] = {
      {"refused member at depth, before shape",
       [](bj::object& r) {
         // Two faults at once: a refused member deep in a rule and a missing top member. The
         // expected text names the key, so the search for refused members has to finish before the
         // member lists are checked.
         Rule0(r)["key"] = "x";
         r.erase("counts");
       },
       "v0 read: .devices[0].firewall.inbound[0].key: a refused member (§6)"},
      {"missing top member", [](bj::object& r) { r.erase("counts"); },
       "v0 read: : counts is missing (every member is required)"},
      {"v2 member in a v1 file",
       [](bj::object& r) {
         // Turns the file into format 1 but leaves lan_iface on site 0. The other format 2 members
         // are taken out so that this leftover is what gets reported.
         r["format"] = "korvel-v0-read/1";
         for (auto& s : Org(r)["sites"].as_array()) O(s).erase("nat_slice");
         Row(r, "sites", 1).erase("lan_iface");
         for (auto& s : Org(r)["infra"].as_array()) O(s).erase("host");
         Row(r, "nat", 0).erase("profiles");
       },
       "v0 read: .org.sites[0]: unknown member lan_iface"},
      {"v2 file missing nat_slice", [](bj::object& r) { Row(r, "sites", 1).erase("nat_slice"); },
       "v0 read: .org.sites[1]: nat_slice is missing (every member is required)"},
      {"rule member outside the seven", [](bj::object& r) { Rule0(r)["ports"] = 1; },
       "v0 read: .devices[0].firewall.inbound[0]: member ports: a rule has only port, proto, "
       "host, group, groups, cidr, local_cidr (§4.1)"},
      {"rule without proto", [](bj::object& r) { Rule0(r).erase("proto"); },
       "v0 read: .devices[0].firewall.inbound[0]: proto is missing"},
      {"profiles not an object", [](bj::object& r) { Org(r)["profiles"] = bj::array{}; },
       "v0 read: .org.profiles: an object"},
      {"devices not an array", [](bj::object& r) { r["devices"] = nullptr; },
       "v0 read: .devices: an array"},
      {"wrong format reads under format 1 rules",
       [](bj::object& r) {
         // Assigning to r replaces the caller's whole tree. With format 1 members the file gets
         // past the member checks even though its format is unknown, so the failure is about the
         // format and not about an unknown or missing member.
         r = ValidRead(/*v1=*/true);
         r["format"] = "korvel-v0-read/3";
       },
       "v0 read: format \"korvel-v0-read/3\", want \"korvel-v0-read/1\" or \"korvel-v0-read/2\""},
      {"read_at not UTC", [](bj::object& r) { r["read_at"] = "2026-12-10T08:00:00+01:00"; },
       "v0 read: read_at \"2026-12-10T08:00:00+01:00\": RFC 3339 UTC"},
      {"read_at zero", [](bj::object& r) { r["read_at"] = "0001-01-01T00:00:00Z"; },
       "v0 read: read_at \"0001-01-01T00:00:00Z\": RFC 3339 UTC"},
      {"backup tag", [](bj::object& r) { r["backup_tag"] = "pre-korvel-other"; },
       "v0 read: backup_tag \"pre-korvel-other\", want pre-korvel-acme (the read follows the "
       "backup)"},
      {"prefix host bits", [](bj::object& r) { Org(r)["v4_prefix"] = "10.1.0.1/16"; },
       "v0 read: org.v4_prefix \"10.1.0.1/16\": a masked IPv4 prefix"},
      {"prefix leading zero", [](bj::object& r) { Org(r)["v4_prefix"] = "10.01.0.0/16"; },
       "v0 read: org.v4_prefix \"10.01.0.0/16\": a masked IPv4 prefix"},
      {"tz Local", [](bj::object& r) { Org(r)["client_tz"] = "Local"; },
       "v0 read: org.client_tz \"Local\": an IANA time zone name or unknown"},
      {"tz empty", [](bj::object& r) { Org(r)["client_tz"] = ""; },
       "v0 read: org.client_tz \"\": an IANA time zone name or unknown"},
      {"tz as a path", [](bj::object& r) { Org(r)["client_tz"] = "../../etc/passwd"; },
       "v0 read: org.client_tz \"../../etc/passwd\": an IANA time zone name or unknown"},
      {"tz UTC passes", [](bj::object& r) { Org(r)["client_tz"] = "UTC"; }, ""},
      {"tz unknown refuses day", [](bj::object& r) { Org(r)["client_tz"] = "unknown"; },
       "v0 read: devices[0] (10.1.0.10): online_pattern day needs org.client_tz (it is unknown)"},
      {"zones unsorted",
       [](bj::object& r) {
         // The three names are all in the zone map; only the order is wrong, as resource sorts
         // before user.
         Org(r)["zones"] = bj::array{"infra", "user", "resource"};
       },
       "v0 read: org.zones: sorted"},
      {"zones twice",
       [](bj::object& r) {
         // Two equal neighbours still count as sorted, so the order check must let them through
         // for the repeat to be named.
         Org(r)["zones"] = bj::array{"infra", "resource", "user", "user"};
       },
       "v0 read: org.zones: \"user\" twice"},
      {"zone outside map",
       [](bj::object& r) {
         // lab stands between infra and resource, which keeps the list sorted and leaves the zone
         // map as the rule that fails.
         Org(r)["zones"] = bj::array{"infra", "lab", "resource", "user"};
       },
       "v0 read: org.zones: v0 zone \"lab\" is outside decision 280's map (user, user-resource, "
       "resource, infra)"},
      {"groups repeat", [](bj::object& r) { Org(r)["groups"].as_object()["external"] = "techs"; },
       "v0 read: org.groups: client, techs and external are three different names"},
      {"profile any",
       [](bj::object& r) {
         // "any" is a valid port in a firewall rule, so the port reader accepts it here too. The
         // refusal comes from the later check on profiles, which is why the text carries the
         // profile's name.
         Org(r)["profiles"].as_object()["web"].as_object()["ports"] = bj::array{"any"};
       },
       "v0 read: org.profiles.web: a profile port is a number or \"lo-hi\", never any (decision "
       "343)"},
      {"infra v4 index after lighthouses",
       [](bj::object& r) {
         // One index runs over the lighthouses and then the infra rows. With this second
         // lighthouse they take 0 and 1, so infra row 0 is reported as 2.
         Org(r)["lighthouses"].as_array().push_back(
             bj::object{{"v4", "10.1.0.9"}, {"underlay", nullptr}});
         Row(r, "infra", 0)["v4"] = "10.1.0.02";
       },
       "v0 read: org.lighthouses/infra[2]: v4 \"10.1.0.02\""},
      {"device on a lighthouse", [](bj::object& r) { Dev(r, 1)["v4"] = "10.1.0.1"; },
       "v0 read: devices[1] (10.1.0.1): the address is already a lighthouse's or an infra row's"},
      {"device on a device", [](bj::object& r) { Dev(r, 1)["v4"] = "10.1.0.10"; },
       "v0 read: devices[1] (10.1.0.10): the address is already a v0 device's (PC-1.corp)"},
      {"device v4 mapped", [](bj::object& r) { Dev(r, 0)["v4"] = "::ffff:10.1.0.10"; },
       "v0 read: devices[0] (::ffff:10.1.0.10): v4 is a dotted-quad IPv4"},
      {"device outside", [](bj::object& r) { Dev(r, 0)["v4"] = "10.2.0.10"; },
       "v0 read: devices[0] (10.2.0.10): outside org.v4_prefix 10.1.0.0/16"},
      {"empty hostname", [](bj::object& r) { Dev(r, 0)["hostname"] = " "; },
       "v0 read: devices[0] (10.1.0.10): an empty hostname"},
      {"bad status", [](bj::object& r) { Dev(r, 0)["status"] = "gone"; },
       "v0 read: devices[0] (10.1.0.10): status \"gone\" is one of active, dormant, revoked, "
       "decommissioned"},
      {"profile not a key", [](bj::object& r) { Dev(r, 0)["profiles"] = bj::array{"ssh"}; },
       "v0 read: devices[0] (10.1.0.10): profile \"ssh\" isn't a key of org.profiles"},
      {"resource port proto",
       [](bj::object& r) {
         // The protocol is valid, so the range decides: 0 is a fine int64 for the decoder and is
         // refused afterwards as below 1.
         Dev(r, 0)["resource_ports"] = bj::array{bj::object{{"port", 0}, {"proto", "tcp"}}};
       },
       "v0 read: devices[0] (10.1.0.10): resource_ports: a port 1-65535 and tcp or udp"},
      {"last_seen null passes", [](bj::object& r) { Dev(r, 0)["last_seen"] = nullptr; }, ""},
      {"rule with local_cidr only",
       [](bj::object& r) {
         // Takes away the rule's group, its one peer. The local_cidr added next is well formed but
         // names the local side, so the rule still has no peer.
         Rule0(r).erase("group");
         Rule0(r)["local_cidr"] = "10.1.0.0/24";
       },
       "v0 read: devices[0] (10.1.0.10): firewall.inbound[0]: no peer (host, group, groups or "
       "cidr)"},
      {"rule host", [](bj::object& r) { Rule0(r)["host"] = "pc-1"; },
       "v0 read: devices[0] (10.1.0.10): firewall.inbound[0]: host \"pc-1\": only host any is "
       "expressible by IP (a rule the reader can't express fails the read)"},
      {"rule local_cidr unmasked", [](bj::object& r) { Rule0(r)["local_cidr"] = "10.1.0.1/24"; },
       "v0 read: devices[0] (10.1.0.10): firewall.inbound[0]: cidr \"10.1.0.1/24\": a masked "
       "IPv4 prefix"},
      {"sha upper case",
       [](bj::object& r) { Dev(r, 0)["served_config_sha256"] = std::string(64, 'A'); },
       "v0 read: devices[0] (10.1.0.10): served_config_sha256 is 64 lower-case hex"},
      {"counts wrong",
       [](bj::object& r) { r["counts"].as_object()["by_status"].as_object()["dormant"] = 1; },
       "v0 read: counts.by_status.dormant is 1, the device list has 0"},
      {"duplicate host names found",
       [](bj::object& r) {
         // pc-1 and PC-1.corp are the same name once cut at the first dot and case-folded.
         Dev(r, 1)["hostname"] = "pc-1";
         Dev(r, 1)["status"] = "dormant";
         // Brings the counts in line with the changed devices, so by_status agrees about the
         // dormant one. The list has to be emptied after this call, which would otherwise fill it
         // in again.
         testing::Counts(r);
         r["counts"].as_object()["duplicate_hostnames"] = bj::array{};
       },
       "v0 read: counts.duplicate_hostnames is [], this reader finds [pc-1] (case-folded, by "
       "first label, among devices that aren't decommissioned)"},
      {"duplicate host names listed",
       [](bj::object& r) {
         // Duplicate names are no fault in themselves. The file passes as long as its own list
         // names them.
         Dev(r, 1)["hostname"] = "pc-1";
         testing::Counts(r);
       },
       ""},
      {"decommissioned twin is no duplicate",
       [](bj::object& r) {
         // Device 2 is decommissioned, so its name doesn't count towards duplicates. The null list
         // also shows that null is read as an empty list.
         Dev(r, 2)["hostname"] = "pc-1";
         r["counts"].as_object()["duplicate_hostnames"] = nullptr;
       },
       ""},
      {"site slug twice", [](bj::object& r) { Row(r, "sites", 1)["name"] = "main_office"; },
       "v0 read: org.sites[1]: name \"main_office\" is empty or repeats a site's"},
      {"lan_iface blank", [](bj::object& r) { Row(r, "sites", 1)["lan_iface"] = " "; },
       "v0 read: org.sites[1] (Depot): lan_iface is v0's NIC name"},
      {"slices overlap, first slug named",
       [](bj::object& r) { Row(r, "sites", 1)["nat_slice"] = "172.20.0.0/16"; },
       "v0 read: org.sites (depot): nat_slice 172.20.0.0/16 overlaps site main-office's "
       "172.20.1.0/24"},
      {"slice over the org range",
       [](bj::object& r) { Row(r, "sites", 0)["nat_slice"] = "10.1.5.0/24"; },
       "v0 read: org.sites (main-office): nat_slice 10.1.5.0/24 overlaps org.v4_prefix "
       "10.1.0.0/16"},
      {"slice over a LAN",
       [](bj::object& r) { Row(r, "sites", 1)["nat_slice"] = "192.168.1.128/25"; },
       "v0 read: org.sites (depot): nat_slice 192.168.1.128/25 overlaps site main-office's LAN "
       "192.168.1.0/24"},
      {"gateway without site", [](bj::object& r) { Row(r, "infra", 0)["site"] = ""; },
       "v0 read: org.infra[0] (gw-main): site \"\" isn't one of org.sites"},
      {"relay host", [](bj::object& r) { Row(r, "infra", 1)["host"] = "hyperv"; },
       "v0 read: org.infra[1] (relay-1): host \"hyperv\": \"hyperv\" for a gateway, \"\" for a "
       "relay or lighthouse"},
      {"nat first address of /24", [](bj::object& r) { Row(r, "nat", 0)["nat_v4"] = "172.20.1.0"; },
       "v0 read: org.nat[0] (172.20.1.0): nat_v4 isn't a host address in site Main Office's "
       "nat_slice 172.20.1.0/24"},
      {"nat /31 every address a host",
       [](bj::object& r) {
         Row(r, "sites", 0)["nat_slice"] = "172.20.1.4/31";
         Row(r, "nat", 0)["nat_v4"] = "172.20.1.4";
       },
       ""},
      {"nat on a site without slice",
       [](bj::object& r) {
         Row(r, "nat", 0)["site"] = "Depot";
         Row(r, "nat", 0)["target"] = "192.168.2.10";
       },
       "v0 read: org.nat[0] (172.20.1.5): site Depot has no nat_slice, so it has no NAT address"},
      {"nat target outside LAN", [](bj::object& r) { Row(r, "nat", 0)["target"] = "192.168.9.1"; },
       "v0 read: org.nat[0] (172.20.1.5): target 192.168.9.1 isn't in site Main Office's "
       "lan_cidrs"},
      {"nat profiles null", [](bj::object& r) { Row(r, "nat", 0)["profiles"] = nullptr; },
       "v0 read: org.nat[0] (172.20.1.5): profiles is an array ([] for none)"},
      {"nat zone", [](bj::object& r) { Row(r, "nat", 0)["zone"] = "lab"; },
       "v0 read: org.nat[0] (172.20.1.5): zone \"lab\" is outside decision 280's map"},
      {"egress name", [](bj::object& r) { Row(r, "egress", 0)["name"] = "Office"; },
       "v0 read: org.egress[0] (Office): name is a lowercase slug, once"},
      {"egress anchor",
       [](bj::object& r) { Row(r, "egress", 0)["anchor_sites"] = bj::array{"Lab"}; },
       "v0 read: org.egress[0] (office-out): site \"Lab\" isn't one of org.sites"},
      {"egress scope",
       [](bj::object& r) { Row(r, "egress", 0)["device_scope"] = bj::array{"10.1.0.010"}; },
       "v0 read: org.egress[0] (office-out): device_scope \"10.1.0.010\" is a dotted-quad IPv4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without an argument ValidRead gives the format 2 file. A new tree for each case keeps the
    // edits apart.
    auto r = ValidRead();
    c.breakIt(r);
    auto got = Parse(testing::Text(r));
    // Looks at the first character for the empty text that marks a passing case, so want must
    // never be null.
    if (*c.want == 0) {
      // The streamed message is evaluated only when the expectation fails, so error() isn't called
      // on a successful result.
      EXPECT_TRUE(got) << got.error().text();
    } else {
      // ASSERT leaves the whole test, so a file that wrongly passes also ends the cases after it.
      // A wrong text below is only an EXPECT and the loop goes on.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

// A BOM is refused before any JSON is read: the three bytes alone get the same text as a BOM
// before a good file, not a complaint about empty JSON.
TEST(ReadParseTest, BytesBeforeTheTree) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBF", "v0 read: a BOM: the file is UTF-8 without one"},
      {"\xEF\xBB\xBF" + testing::Text(ValidRead()),
       "v0 read: a BOM: the file is UTF-8 without one"},
  };
  for (const auto& [in, want] : cases) {
    auto r = Parse(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), want);
  }
  // Repeated member names and trailing data are the strict reader's; the
  // prefix is added once.
  for (std::string in :
       {std::string(R"({"format":1,"format":2})"), testing::Text(ValidRead()) + "{}"}) {
    auto r = Parse(in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("v0 read: ")) << r.error().text();
    // The prefix "v0 read: " is nine characters long, so substr(9) is the rest of the text. substr
    // throws if the text is shorter than that.
    EXPECT_FALSE(r.error().text().substr(9).starts_with("v0 read: ")) << r.error().text();
  }
}

TEST(ReadParseTest, PortForms) {
  // want and written are used only when ok is true, so refused forms leave written null.
  struct PortCase {
    bj::value in;
    bool ok;
    Port want;
    const char* written;
  };
  // Each form has one spelling. A single port is a number, so "80" and "80-80" are refused, as are
  // a reversed range, a leading zero and anything outside 1 to 65535. "1-65535" stays a range and
  // doesn't become any.
  const PortCase cases[] = {
      {80, true, {false, 80, 80}, "80"},
      {"any", true, {true, 0, 0}, R"("any")"},
      {"1-65535", true, {false, 1, 65535}, R"("1-65535")"},
      {"8000-8080", true, {false, 8000, 8080}, R"("8000-8080")"},
      {"80", false, {}, nullptr},
      {"80-80", false, {}, nullptr},
      {"0-80", false, {}, nullptr},
      {"90-80", false, {}, nullptr},
      {"080-90", false, {}, nullptr},
      {0, false, {}, nullptr},
      {65536, false, {}, nullptr},
      {80.5, false, {}, nullptr},
      {nullptr, false, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(bj::serialize(c.in));
    auto r = ValidRead();
    Rule0(r)["port"] = c.in;
    auto got = Parse(testing::Text(r));
    ASSERT_EQ(bool(got), c.ok) << (got ? "" : got.error().text());
    // Past this point got holds a Read and written isn't null; a refused form has neither.
    if (!c.ok) continue;
    const Port& p = got->devices[0].firewall.inbound[0].port;
    EXPECT_EQ(p, c.want);
    // Writing gives back the form that was read: 80 stays a bare number, while "any" and ranges
    // stay strings.
    EXPECT_EQ(json::Marshal(p), c.written);
  }
  auto r = ValidRead();
  // The kind of value picks the text: null gets the message about numbers, while the string below
  // gets the one about "any" and lo-hi.
  Rule0(r)["port"] = nullptr;
  EXPECT_EQ(Parse(testing::Text(r)).error().text(), "v0 read: port null: a number 1-65535");
  // Reuses the same tree; the new value overwrites the null. The check looks for the text anywhere
  // in the message, so it doesn't fix what comes before it.
  Rule0(r)["port"] = "80-80";
  auto got = Parse(testing::Text(r));
  EXPECT_NE(got.error().text().find(R"(port "80-80": "any" or "lo-hi" with 1 <= lo < hi <= 65535)"),
            std::string::npos)
      << got.error().text();
}

// A refused number is quoted as the file writes it, not as the parser holds
// it (80.5 is a double, which a re-write spells 8.05E1 or 80.5 by taste).
TEST(ReadParseTest, RefusedNumbersQuotedAsWritten) {
  struct NumberCase {
    std::function<void(bj::object&, bj::value)> put;
    const char* written;
    const char* want;
  };
  auto rulePort = [](bj::object& r, bj::value v) { Rule0(r)["port"] = v; };
  // 80.0, 8e1 and -0 show that the spelling counts and not just the value: 8e1 equals 80 and is
  // still refused. In the array case the inner space and the capital E have to survive in the
  // quote.
  const NumberCase cases[] = {
      {rulePort, "80.5", "v0 read: port 80.5: a number 1-65535"},
      {rulePort, "80.0", "v0 read: port 80.0: a number 1-65535"},
      {rulePort, "8e1", "v0 read: port 8e1: a number 1-65535"},
      {rulePort, "-0", "v0 read: port -0: a number 1-65535"},
      {rulePort, "[80.0, 1E2]", R"(v0 read: port [80.0, 1E2]: a number, "any" or "lo-hi")"},
      {[](bj::object& r, bj::value v) {
         // Profile ports go through the same port reader as rule ports, so the text has the same
         // form and doesn't name the profile.
         Org(r)["profiles"].as_object()["web"].as_object()["ports"].as_array()[0] = v;
       },
       "443.0", "v0 read: port 443.0: a number 1-65535"},
      {[](bj::object& r, bj::value v) {
         // This port is an int64 member and not a Port, so the general JSON decoder refuses it and
         // the text follows the decoder's wording and field path.
         Dev(r, 0)["resource_ports"].as_array()[0].as_object()["port"] = v;
       },
       "443.0",
       "v0 read: json: cannot unmarshal number 443.0 into field "
       "ResourcePort.devices.resource_ports."
       "port of type int64"},
      {[](bj::object& r, bj::value v) {
         // by_status is a map, and the path in the text ends at the map without naming the key
         // active.
         r["counts"].as_object()["by_status"].as_object()["active"] = v;
       },
       "2.50",
       "v0 read: json: cannot unmarshal number 2.50 into field Counts.counts.by_status of type "
       "int64"},
      {[](bj::object& r, bj::value v) { Row(r, "lighthouses", 0)["v4"] = v; }, "10.0",
       "v0 read: org.lighthouses/infra[0]: json: cannot unmarshal 10.0 into field v4 of type "
       "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    auto r = ValidRead();
    // A JSON tree holds a number's value and not its spelling, so 80.0 can't be put in directly. A
    // marker string goes in and is swapped in the finished text.
    c.put(r, "@number@");
    std::string text = testing::Text(r);
    auto at = text.find(R"("@number@")");
    ASSERT_NE(at, std::string::npos);
    // Ten characters are replaced: the eight of the marker and its two quotes, so the number lands
    // bare. Only the first match is changed, so the marker must not occur earlier in the file.
    text.replace(at, 10, c.written);
    auto got = Parse(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// The edits below keep the file valid while giving the accessors something to tell apart: three
// statuses, three zones and rows that stop a stand-up.
TEST(ReadParseTest, Accessors) {
  auto f = ValidRead();
  Dev(f, 1)["status"] = "revoked";
  Dev(f, 0)["zone"] = "resource";
  Dev(f, 1)["zone"] = "infra";
  // The list has to stay sorted and within the zone map, or Parse refuses the file before any
  // accessor runs.
  Org(f)["zones"] = bj::array{"infra", "resource", "user", "user-resource"};
  Dev(f, 2)["zone"] = "user-resource";
  // These rows are kept as raw JSON, so numbers in place of texts are accepted. What matters to
  // Stops here is that there are three.
  Org(f)["external_inbound"] = bj::array{bj::object{{"v4", 1}, {"port", 2}, {"proto", 3}},
                                         bj::object{{"v4", 1}, {"port", 2}, {"proto", 3}},
                                         bj::object{{"v4", 1}, {"port", 2}, {"proto", 3}}};
  // Has to follow the status change: device 1 is now revoked, and with the old by_status the file
  // would be refused.
  testing::Counts(f);
  auto r = Parse(testing::Text(f));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Taken(*IPAddr::Parse("10.1.0.1")), "a lighthouse's or an infra row's");
  EXPECT_EQ(r->Taken(*IPAddr::Parse("10.1.0.3")), "a lighthouse's or an infra row's");
  // The host name is given as the file writes it, with its capitals and domain, not in the folded
  // form used to find duplicates.
  EXPECT_EQ(r->Taken(*IPAddr::Parse("10.1.0.10")), "a v0 device's (PC-1.corp)");
  EXPECT_EQ(r->Taken(*IPAddr::Parse("10.1.0.99")), "");
  auto m = r->Migrating();
  ASSERT_EQ(m.size(), 1u);  // revoked and decommissioned stay
  EXPECT_EQ(m[0].hostname, "PC-1.corp");
  // The device's role group is dropped from its cert_groups and finance is what remains.
  EXPECT_EQ(r->Tags(r->devices[0]), std::vector<std::string>{"finance"});
  // Both resource and user-resource, checked on device 2 below, become resource-internal, so the
  // old zone can't be worked out from the new one. infra keeps its name.
  EXPECT_EQ(r->Zone(r->devices[0]), "resource-internal");
  EXPECT_EQ(r->Zone(r->devices[1]), "infra");
  EXPECT_EQ(r->Zone(r->devices[2]), "resource-internal");
  EXPECT_EQ(r->Stops(), std::vector<std::string>{
                            "org.external_inbound has 3 rows: no Korvel shape for v0's R5 yet"});
  // The unedited file is the counterpart: without external_inbound rows to report, the list is
  // empty.
  EXPECT_TRUE(Parse(testing::Text(ValidRead()))->Stops().empty());
}

}  // namespace
}  // namespace korvel::v0read
