/*
 * Compares the nftables document that BuildRuleset renders, and the errors it refuses with,
 * against exact text, then does the same for the helpers for egress prefixes, NAT addresses, slice
 * hosts and site slugs. The ruleset tests start from V0In, which holds one valid set of arguments,
 * and render it as it stands or after changing one field. Expected values are literals, so a
 * change of spacing, order or wording in the output fails here and has to be made in both places.
 */
#include "render/nft/v0ruleset.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/gcc_warnings.h"
#include "render/nft/guard.h"
#include "render/nft/testing/nft_ns.h"

namespace korvel::render::nft {
namespace v0ruleset_test {

// Both helpers dereference the parse result unchecked, so they take only literals known to parse.
IPPrefix P(std::string_view s) { return *IPPrefix::Parse(s); }
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

// A macro, not a constant, because the expected text below joins it to its neighbours by literal
// concatenation, which works only on string literals.
#define CLAMP "tcp flags & (syn|rst) == syn tcp option maxseg size set rt mtu"
// Ends without a newline: each piece appended to it begins with one, so a document without
// mappings goes straight on to the closing brace of the chain.
constexpr std::string_view kHead =
    "#!/usr/sbin/nft -f\nflush ruleset\ntable inet dadaze_nat {\n  chain prerouting {\n"
    "    type nat hook prerouting priority dstnat; policy accept;\n"
    "    # R7 NAT plane: 1:1 DNAT each NAT IP -> its real LAN IP (rendered from DadazeNatMap)";

// Each test makes its own V0In, so a changed field never reaches another case.
struct V0In {
  std::string saddr = "100.64.0.0/10";
  std::vector<std::string> lan = {"192.168.1.0/24", "10.9.0.0/16"};
  std::string iface = "eth0";
  // Listed out of address order, with one NAT address used twice: once without ports and once for
  // port 22 to another LAN host.
  std::vector<Mapping> nat = {{"100.116.0.10", "192.168.1.10", {443, 80}},
                              {"100.116.0.9", "192.168.1.9", {}},
                              {"100.116.0.9", "192.168.1.19", {22}}};
  std::vector<std::string> egress = {"8.8.8.0/24"};
  Result<std::string> Build() const { return BuildRuleset(saddr, lan, iface, nat, egress); }
};

TEST(BuildRuleset, WritesThePredecessorShape) {
  KORVEL_GCC_IGNORE_STRING_BOUNDS()  // g++ 12 misreads the append
  const std::string want =
      std::string(kHead) +
      "\n      ip daddr 100.116.0.9 dnat to 192.168.1.9"
      "\n      ip daddr 100.116.0.9 tcp dport { 22 } dnat to 192.168.1.19"
      "\n      ip daddr 100.116.0.9 udp dport { 22 } dnat to 192.168.1.19"
      "\n      ip daddr 100.116.0.10 tcp dport { 443, 80 } dnat to 192.168.1.10"
      "\n      ip daddr 100.116.0.10 udp dport { 443, 80 } dnat to 192.168.1.10"
      "\n  }\n  chain postrouting {\n    type nat hook postrouting priority srcnat; policy "
      "accept;\n"
      "    oifname \"eth0\" ip saddr 100.64.0.0/10 masquerade\n"
      "  }\n  chain forward {\n    type filter hook forward priority filter; policy accept;\n"
      "    ip daddr { 8.8.8.0/24 } " CLAMP "\n    ip saddr { 8.8.8.0/24 } " CLAMP
      "\n"
      "    ct state established,related accept\n"
      "    ip saddr 100.64.0.0/10 ip daddr 192.168.1.0/24 accept\n"
      "    ip saddr 100.64.0.0/10 ip daddr 10.9.0.0/16 accept\n"
      "    ip saddr 100.64.0.0/10 ip daddr 8.8.8.0/24 accept\n"
      "  }\n}\n";
  KORVEL_GCC_IGNORE_END
  Result<std::string> got = V0In{}.Build();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, want);
}

// With the three lists empty, all chains are still written, and so are the masquerade and the
// established,related rule; only the lines made per mapping, LAN or egress prefix disappear.
TEST(BuildRuleset, BareDocument) {
  KORVEL_GCC_IGNORE_STRING_BOUNDS()  // g++ 12 misreads the append
  const std::string want =
      std::string(kHead) +
      "\n  }\n  chain postrouting {\n    type nat hook postrouting priority srcnat; policy "
      "accept;\n"
      "    oifname \"eth0\" ip saddr 100.64.0.0/10 masquerade\n"
      "  }\n  chain forward {\n    type filter hook forward priority filter; policy accept;\n"
      "    ct state established,related accept\n  }\n}\n";
  KORVEL_GCC_IGNORE_END
  EXPECT_EQ(*BuildRuleset("100.64.0.0/10", {}, "eth0", {}, {}), want);
}

// Every field is text that ends up inside the ruleset, so a value carrying a newline, quote or
// brace could add statements of its own. Each case spoils one field of a valid input and expects
// the error to name that field and quote the value escaped, a newline showing as \n.
TEST(BuildRuleset, RefusesTextsThatAreNotWhatTheyClaim) {
  struct Case {
    std::string name;
    std::function<void(V0In&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty saddr", [](V0In& i) { i.saddr.clear(); },
       "nft: saddr (the profile's overlay supernet) is required"},
      {"nat ip", [](V0In& i) { i.nat[1].nat_ip = "100.116.0"; },
       "nft: nat_ip \"100.116.0\": ParseAddr(\"100.116.0\"): IPv4 address too short"},
      {"saddr statement",
       [](V0In& i) { i.saddr = "100.64.0.0/10 masquerade\ndelete table ip filter"; },
       "nft: saddr \"100.64.0.0/10 masquerade\\ndelete table ip filter\" isn't a prefix"},
      {"lan cidr", [](V0In& i) { i.lan[1] = "10.9.0.0/16 accept"; },
       "nft: lan cidr \"10.9.0.0/16 accept\" isn't a prefix"},
      {"interface", [](V0In& i) { i.iface = "eth0\" ip saddr 0.0.0.0/0 accept #"; },
       "nft: lan_iface \"eth0\\\" ip saddr 0.0.0.0/0 accept #\" isn't an interface name"},
      {"lan ip", [](V0In& i) { i.nat[0].lan_ip = "192.168.1.10\nflush ruleset"; },
       "nft: lan_ip \"192.168.1.10\\nflush ruleset\": ParseAddr(\"192.168.1.10\\nflush ruleset\"): "
       "unexpected character (at \"\\nflush ruleset\")"},
      {"port 0",
       [](V0In& i) {
         // 443 is valid, so the refusal shows that ports after the first are checked too.
         i.nat[0].ports = {443, 0};
       },
       "nft: port 0 out of range"},
      {"port 65536", [](V0In& i) { i.nat[0].ports = {65536}; }, "nft: port 65536 out of range"},
      {"egress", [](V0In& i) { i.egress = {"8.8.8.0/24 }"}; },
       "nft: egress prefix \"8.8.8.0/24 }\" isn't a prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    V0In in;
    c.change(in);
    Result<std::string> got = in.Build();
    // A case that is wrongly accepted compares as "written", so the failure shows that instead of
    // reading an error that isn't there.
    EXPECT_EQ(got ? "written" : got.error().text(), c.want);
  }
  // The ends of the port range, 1 and 65535, are accepted; 0 and 65536 above lie just outside it.
  V0In edge;
  edge.nat[0].ports = {1, 65535};
  EXPECT_TRUE(edge.Build());
}

// The document opens with "flush ruleset", which clears every table, so OwnTableOnly refuses it
// although nft accepts the syntax. The guard is checked before KORVEL_NEED_NFT, so that half
// doesn't depend on the tool.
TEST(BuildRuleset, PassesNftButNotTheGuard) {
  const std::string doc = *V0In{}.Build();
  Status guard = OwnTableOnly(doc);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().text(),
            "nft: line 2: \"flush ruleset\" touches more than table inet dadaze_nat");
  KORVEL_NEED_NFT();
  testing::NsRun r = testing::NftCheck(doc);
  EXPECT_EQ(r.rc, 0) << r.out;
}

TEST(EgressCIDRsForSite, KeepsLiveEntriesOfTheSiteAtTheFloor) {
  using profile::EgressEntry;
  const std::vector<EgressEntry> entries = {
      {"a",
       {"8.8.0.0/23", "8.8.8.0/24", "9.9.9.9/32", "1.1.1.1/24", "fd00::/64", "junk"},
       "active",
       {"hq"},
       {},
       {}},
      {"b", {"8.8.8.0/24", "7.7.7.0/24"}, "arming", {"lab", "hq"}, {}, {}},
      {"c", {"6.6.6.0/24"}, "retired", {"hq"}, {}, {}},
      {"d", {"5.5.5.0/24"}, "active", {"lab"}, {}, {}},
      {"e", {"10.1.0.0/24", "10.1.0.0/16"}, "active", {"HQ"}, {}, {}},
      // Statuses this system doesn't know render nothing, and don't stop the others.
      {"f", {"4.4.4.0/24"}, "Active", {"hq"}, {}, {}},
      {"g", {"3.3.3.0/24"}, "enabled", {"hq"}, {}, {}},
      {"h", {"2.2.2.0/24"}, "", {"hq"}, {}, {}},
  };
  EXPECT_EQ(EgressCIDRsForSite(entries, "hq", 24),
            (std::vector<std::string>{"7.7.7.0/24", "8.8.8.0/24", "9.9.9.9/32"}));
  EXPECT_EQ(EgressCIDRsForSite(entries, "HQ", 16),
            (std::vector<std::string>{"10.1.0.0/16", "10.1.0.0/24"}));
  EXPECT_TRUE(EgressCIDRsForSite(entries, "nowhere", 24).empty());
}

TEST(AllocNATIP, PicksFreeHosts) {
  struct Case {
    std::string name, slice;
    std::set<std::string> used;
    int pref;
    std::string want;
  };
  std::set<std::string> full;
  // Fills .1 to .254 only. The "full" case still finds nothing free, so .0 and .255 are never
  // handed out in a /24.
  for (int i = 1; i < 255; ++i) full.insert("100.116.4." + std::to_string(i));
  const std::vector<Case> cases = {
      {"first free", "100.116.4.0/24", {"100.116.4.1"}, -1, "100.116.4.2"},
      {"preference", "100.116.4.0/24", {}, 77, "100.116.4.77"},
      {"preference modulo 256", "100.116.4.0/24", {}, 256 + 77, "100.116.4.77"},
      {"preference used", "100.116.4.0/24", {"100.116.4.77", "100.116.4.1"}, 77, "100.116.4.2"},
      {"no host ends in 0 in a /24", "100.116.4.0/24", {}, 0, "100.116.4.1"},
      {"upper half .0 in a /23", "100.116.4.0/23", {}, 0, "100.116.5.0"},
      {"/31 both", "100.116.4.0/31", {"100.116.4.0"}, -1, "100.116.4.1"},
      {"/31 first", "100.116.4.0/31", {}, -1, "100.116.4.0"},
      {"/32", "100.116.4.7/32", {}, 3, "100.116.4.7"},
      {"full", "100.116.4.0/24", full, -1, "no free NAT IP in slice 100.116.4.0/24"},
      {"/32 used", "100.116.4.7/32", {"100.116.4.7"}, -1, "no free NAT IP in slice 100.116.4.7/32"},
      {"host bits", "100.116.4.1/24", {}, -1, "100.116.4.1/24 has host bits set"},
      {"parse", "100.116.4.0", {}, -1, "netip.ParsePrefix(\"100.116.4.0\"): no '/'"},
      {"IPv6", "fd00::/120", {}, -1, "fd00::/120 isn't an IPv4 NAT slice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = AllocNATIP(c.slice, c.used, c.pref);
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
}

// While a slice has at least two host bits, its first and last addresses are no hosts; in a /31 or
// /32 every address is one. IPv6 follows the same rule, with /126 and /127 as the turning point.
TEST(SliceHost, FirstAndLastAreNoHostsUpToSlash30) {
  EXPECT_FALSE(SliceHost(P("10.0.0.0/24"), A("10.0.0.0")));
  EXPECT_FALSE(SliceHost(P("10.0.0.0/24"), A("10.0.0.255")));
  EXPECT_TRUE(SliceHost(P("10.0.0.0/24"), A("10.0.0.1")));
  EXPECT_TRUE(SliceHost(P("10.0.0.0/24"), A("10.0.0.254")));
  EXPECT_FALSE(SliceHost(P("10.0.0.0/24"), A("10.0.1.1")));
  EXPECT_FALSE(SliceHost(P("10.0.0.0/30"), A("10.0.0.3")));
  EXPECT_TRUE(SliceHost(P("10.0.0.0/31"), A("10.0.0.0")));
  EXPECT_TRUE(SliceHost(P("10.0.0.9/32"), A("10.0.0.9")));
  EXPECT_TRUE(SliceHost(P("10.0.0.5/24"), A("10.0.0.5")));  // masked first
  EXPECT_FALSE(SliceHost(P("fd00::/126"), A("fd00::3")));
  EXPECT_TRUE(SliceHost(P("fd00::/127"), A("fd00::1")));
  EXPECT_EQ(LastAddr(P("10.0.0.0/22")), A("10.0.3.255"));
  EXPECT_FALSE(LastAddr(IPPrefix()).valid());
}

TEST(SliceHosts, ListsTheUsableHostsInOrder) {
  auto hosts = [](std::string_view slice) {
    std::vector<std::string> out;
    for (IPAddr a : SliceHosts(P(slice))) out.push_back(a.String());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(hosts("10.0.0.0/30"), (V{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(hosts("10.0.0.8/29"),
            (V{"10.0.0.9", "10.0.0.10", "10.0.0.11", "10.0.0.12", "10.0.0.13", "10.0.0.14"}));
  EXPECT_EQ(hosts("10.0.0.5/30"), (V{"10.0.0.5", "10.0.0.6"}));  // masked first
  EXPECT_EQ(hosts("10.0.0.0/31"), (V{"10.0.0.0", "10.0.0.1"}));
  EXPECT_EQ(hosts("10.0.0.9/32"), (V{"10.0.0.9"}));
  // These slices end at the top of the IPv4 space, where a 32-bit step past the last address would
  // wrap to 0.0.0.0. The listing has to stop on the last address itself, not on a later one.
  EXPECT_EQ(hosts("255.255.255.254/31"), (V{"255.255.255.254", "255.255.255.255"}));
  EXPECT_EQ(hosts("255.255.255.255/32"), (V{"255.255.255.255"}));
  EXPECT_EQ(hosts("fd00::/126"), (V{"fd00::1", "fd00::2"}));
  EXPECT_EQ(hosts("fd00::/127"), (V{"fd00::", "fd00::1"}));
  // An invalid prefix gives an empty range, so a loop over it runs zero times.
  EXPECT_TRUE(SliceHosts(IPPrefix()).begin() == SliceHosts(IPPrefix()).end());
  // Every listed address is a host and every host between is listed.
  int n = 0;
  for (IPAddr a : SliceHosts(P("100.116.4.0/23"))) {
    EXPECT_TRUE(SliceHost(P("100.116.4.0/23"), a)) << a.String();
    ++n;
  }
  // 512 addresses less the first and the last. The count finds a skipped or repeated host that the
  // check inside the loop can't see.
  EXPECT_EQ(n, 510);
}

// Letters are lower-cased, also outside ASCII, and spaces, dots, underscores and dashes become
// dashes. A run of them shrinks to one, so "a - b" gives "a-b", and none stays at either end.
// Other characters, the tab included, vanish without leaving a dash. When nothing is left the slug
// is "site".
TEST(SlugifySite, MakesSlugs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Main Office  ", "main-office"},
      {"A.B_C-D", "a-b-c-d"},
      {"--x---", "x"},
      {"!?*", "site"},
      {"two\twords", "twowords"},
      {"Zürich Süd", "zürich-süd"},
      {"ÉCOLE", "école"},
      {"", "site"},
      {"a - b", "a-b"},
      {"site٣", "site٣"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SlugifySite(in), want) << in;
}

}  // namespace v0ruleset_test
}  // namespace korvel::render::nft
