/*
 * Renders rulesets from one shared bundle of inputs and compares the text, or the error message,
 * with the exact bytes expected. Full() gives a valid input that fills the whole table; tests
 * render it as it stands, strip parts from it, or break it so that one check refuses it. The last
 * two tests hand rendered documents to the guard and to the real nft inside a network namespace,
 * so they need nft on the host. Inputs are built afresh in each test, so no change leaks from one
 * to the next.
 */
#include "render/nft/ruleset.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/gcc_warnings.h"
#include "render/nft/guard.h"
#include "render/nft/testing/nft_ns.h"

namespace korvel::render::nft {
namespace ruleset_test {

IPPrefix P(std::string_view s) { return *IPPrefix::Parse(s); }
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

// The inputs of one build, in the builder's order.
struct In {
  // Left unset, there is no overlay range: IPv4 mappings and egress are then refused, while NAT64
  // mappings alone still render.
  std::optional<IPPrefix> saddr;
  std::string lan = "eth1";
  std::vector<Mapping> nat;
  std::optional<NAT64Rules> nat64;
  // Must differ from `lan` once egress is set, or the build is refused.
  std::string egress_iface = "dz0";
  std::vector<Egress> egress;
  // Changes nothing in the inputs, so a test can build, alter one field and build again, as
  // EmptyNAT64RulesAreIgnored does.
  Result<std::string> Build() const {
    return BuildKorvelRulesetEgress(saddr, lan, nat, nat64, egress_iface, egress);
  }
};

// Every part of the table at once, each list given out of order.
In Full() {
  In in;
  in.saddr = P("100.64.0.0/10");
  // The higher address comes first. The expected text has .5 before .10, which is address order;
  // plain text order would put "10" before "5". Ports are sorted but repeats stay: {443, 80, 443}
  // prints as { 80, 443, 443 }. The mapping without ports becomes a single dnat rule with no
  // protocol match.
  in.nat = {{"100.116.0.10", "192.168.1.10", {443, 80, 443}}, {"100.116.0.5", "192.168.1.5", {}}};
  NAT64Rules r;
  // Kept apart from the 192.168.1.x hosts below, because a NAT64 LAN host inside the pool is
  // refused.
  r.Pool = P("192.168.255.0/24");
  r.Tun = "nat64";
  r.Overlay = "dz0";
  r.FrontPort = 8443;
  // Address order and LAN order disagree on purpose: ::10a stands for .12 and ::10b for .11. The
  // forward rules come out with .12 first, so they follow Addr, not LANIP. Only the HTTPS mapping
  // gets a redirect to the front port; only the one with ports gets a tcp and udp pair.
  r.Mappings = {{A("fd00:64::c0a8:10b"), A("192.168.1.11"), {}, true},
                {A("fd00:64::c0a8:10a"), A("192.168.1.12"), {22}, false}};
  in.nat64 = r;
  in.egress = {{P("8.8.8.0/24"), {P("100.64.1.0/24"), P("100.64.0.0/24"), P("100.64.1.0/24")}},
               {P("1.1.1.0/24"), {P("100.64.0.0/10")}}};
  return in;
}

// The add before the delete is needed because nft fails on deleting a table that doesn't exist,
// while adding one that exists changes nothing. So the same head works on a fresh host and on one
// that already has the table.
constexpr std::string_view kHead =
    "#!/usr/sbin/nft -f\n"
    "# korvel profile: replaces only table inet dadaze_nat (decision 234)\n"
    "add table inet dadaze_nat\n"
    "delete table inet dadaze_nat\n"
    "table inet dadaze_nat {\n";
// A macro, not a constant, so that it joins the neighbouring string literals at compile time. The
// rule matches packets with SYN set and RST clear, the ones that carry the MSS option.
#define CLAMP "tcp flags & (syn|rst) == syn tcp option maxseg size set rt mtu"

TEST(BuildKorvelRulesetEgress, WritesEveryPartInItsOrder) {
  KORVEL_GCC_IGNORE_STRING_BOUNDS()  // g++ 12 misreads the append
  const std::string want =
      std::string(kHead) +
      "  counter denied_100_116_0_5 {\n  }\n"
      "  counter denied_100_116_0_10 {\n  }\n"
      "  counter egress_1_1_1_0_24 {\n  }\n"
      "  counter egress_8_8_8_0_24 {\n  }\n"
      "  chain prerouting {\n"
      "    type nat hook prerouting priority dstnat; policy accept;\n"
      "    ip saddr 100.64.0.0/10 ip daddr 100.116.0.5 dnat ip to 192.168.1.5\n"
      "    ip saddr 100.64.0.0/10 ip daddr 100.116.0.10 tcp dport { 80, 443, 443 } dnat ip to "
      "192.168.1.10\n"
      "    ip saddr 100.64.0.0/10 ip daddr 100.116.0.10 udp dport { 80, 443, 443 } dnat ip to "
      "192.168.1.10\n"
      "    iifname \"dz0\" ip6 daddr fd00:64::c0a8:10b tcp dport 443 redirect to :8443\n"
      "  }\n"
      "  chain postrouting {\n"
      "    type nat hook postrouting priority srcnat; policy accept;\n"
      "    oifname \"eth1\" ip saddr 100.64.0.0/10 masquerade\n"
      "    oifname \"eth1\" ip saddr 192.168.255.0/24 masquerade\n"
      "  }\n"
      "  chain forward {\n"
      "    type filter hook forward priority filter; policy accept;\n"
      "    ip saddr 100.64.0.0/10 " CLAMP
      "\n"
      "    ip daddr 100.64.0.0/10 " CLAMP
      "\n"
      "    iifname \"nat64\" " CLAMP
      "\n"
      "    oifname \"nat64\" " CLAMP
      "\n"
      "    meta nfproto ipv6 iifname != { \"dz0\", \"nat64\" } drop\n"
      "    meta nfproto ipv6 oifname != { \"dz0\", \"nat64\" } drop\n"
      "    ct state established,related accept\n"
      "    ip saddr 100.64.0.0/10 ip daddr 192.168.1.5/32 ct status dnat accept\n"
      "    ip saddr 100.64.0.0/10 ip daddr 192.168.1.10/32 ct status dnat tcp dport { 80, 443, 443 "
      "} accept\n"
      "    ip saddr 100.64.0.0/10 ip daddr 192.168.1.10/32 ct status dnat udp dport { 80, 443, 443 "
      "} accept\n"
      "    iifname \"nat64\" ip daddr 192.168.1.12 tcp dport { 22 } accept\n"
      "    iifname \"nat64\" ip daddr 192.168.1.12 udp dport { 22 } accept\n"
      "    iifname \"nat64\" ip daddr 192.168.1.11 accept\n"
      "    ip saddr 100.64.0.0/10 ip daddr 100.116.0.5 counter name denied_100_116_0_5 drop\n"
      "    ip saddr 100.64.0.0/10 ip daddr 100.116.0.10 counter name denied_100_116_0_10 drop\n"
      "    iifname \"dz0\" ip saddr 100.64.0.0/10 ip daddr 1.1.1.0/24 counter name "
      "egress_1_1_1_0_24 accept\n"
      "    iifname \"dz0\" ip saddr { 100.64.0.0/24, 100.64.1.0/24 } ip daddr 8.8.8.0/24 counter "
      "name egress_8_8_8_0_24 accept\n"
      "    ip saddr 100.64.0.0/10 counter drop\n"
      "    iifname \"nat64\" drop\n"
      "  }\n"
      "}\n";
  KORVEL_GCC_IGNORE_END
  Result<std::string> got = Full().Build();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, want);
  // A second, freshly made input must give the same bytes, as the builder promises.
  EXPECT_EQ(*Full().Build(), *got);
}

// With an overlay range the prerouting chain is written even when it has no rules, unlike in
// NAT64Only(). With no mappings and no egress, the only overlay traffic that gets past the last
// rule belongs to established or related connections.
TEST(BuildKorvelRulesetEgress, OverlayAlone) {
  In in;
  in.saddr = P("100.64.0.0/10");
  KORVEL_GCC_IGNORE_STRING_BOUNDS()  // g++ 12 misreads the append
  const std::string want = std::string(kHead) +
                           "  chain prerouting {\n"
                           "    type nat hook prerouting priority dstnat; policy accept;\n"
                           "  }\n"
                           "  chain postrouting {\n"
                           "    type nat hook postrouting priority srcnat; policy accept;\n"
                           "    oifname \"eth1\" ip saddr 100.64.0.0/10 masquerade\n"
                           "  }\n"
                           "  chain forward {\n"
                           "    type filter hook forward priority filter; policy accept;\n"
                           "    ip saddr 100.64.0.0/10 " CLAMP
                           "\n"
                           "    ip daddr 100.64.0.0/10 " CLAMP
                           "\n"
                           "    ct state established,related accept\n"
                           "    ip saddr 100.64.0.0/10 counter drop\n"
                           "  }\n"
                           "}\n";
  KORVEL_GCC_IGNORE_END
  Result<std::string> got = in.Build();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, want);
}

// NAT64 without HTTPS and without an overlay: no prerouting chain at all.
In NAT64Only() {
  In in = Full();
  in.saddr.reset();
  // Mappings and egress have to go together with saddr, since each is refused without an overlay
  // range.
  in.nat.clear();
  in.egress.clear();
  for (NAT64Mapping& m : in.nat64->Mappings) m.HTTPS = false;
  return in;
}

TEST(BuildKorvelRulesetEgress, NAT64WithoutOverlayOrHTTPS) {
  Result<std::string> got = NAT64Only().Build();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->find("prerouting"), std::string::npos);
  // Matches the chain from its header to its closing brace, so a leftover masquerade line for the
  // overlay would fail the test too.
  EXPECT_NE(
      got->find("  chain postrouting {\n    type nat hook postrouting priority srcnat; "
                "policy accept;\n    oifname \"eth1\" ip saddr 192.168.255.0/24 masquerade\n  }\n"),
      std::string::npos);
  EXPECT_TRUE(got->ends_with("    iifname \"nat64\" drop\n  }\n}\n"));
  // This is the text of the overlay's catch-all. The translator's own last rule is a plain drop
  // without a counter, so it doesn't match here.
  EXPECT_EQ(got->find("counter drop"), std::string::npos);
}

TEST(BuildKorvelRulesetEgress, EmptyNAT64RulesAreIgnored) {
  In in;
  in.saddr = P("100.64.0.0/10");
  NAT64Rules r;
  // The same pool is refused in the cases below, where mappings exist. Here the build must
  // succeed, which shows that an empty mapping list is noticed before any other field is checked.
  r.Pool = P("192.168.255.1/24");  // host bits: never looked at
  r.Tun = "bad name!";
  in.nat64 = r;
  Result<std::string> with = in.Build();
  in.nat64.reset();
  ASSERT_TRUE(with) << with.error().text();
  EXPECT_EQ(*with, *in.Build());
  // With the overlay gone too, nothing is left to write, and that is an error rather than an empty
  // table.
  in.saddr.reset();
  in.nat64 = r;
  ASSERT_FALSE(in.Build());
  EXPECT_EQ(in.Build().error().text(),
            "nft: nothing to render (no overlay IPv4 range and no IPv6 NAT mapping)");
}

TEST(BuildKorvelRulesetEgress, EgressSourcesAndCountersInAddressOrder) {
  In in = Full();
  // The same source twice leaves one, so the rule must show a bare prefix and no braces. The
  // prefixes are given in descending order to show that the counters are sorted, after those of
  // the denied NAT IPs.
  in.egress = {{P("8.8.8.0/24"), {P("100.64.0.0/24"), P("100.64.0.0/24")}},
               {P("1.1.1.0/24"), {P("100.64.2.0/24")}}};
  Result<std::string> got = in.Build();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_NE(got->find("ip saddr 100.64.0.0/24 ip daddr 8.8.8.0/24"), std::string::npos);
  EXPECT_LT(got->find("counter egress_1_1_1_0_24"), got->find("counter egress_8_8_8_0_24"));
  EXPECT_LT(got->find("counter denied_100_116_0_10"), got->find("counter egress_1_1_1_0_24"));
}

// Each case breaks a valid input and expects the exact text of the first check that fails. Where a
// change would trip two checks, the expected message also fixes the order of the checks: "nat
// without saddr" still has egress set, yet the mapping error is the one reported.
TEST(BuildKorvelRulesetEgress, RefusesEachCheckWithItsMessage) {
  struct Case {
    std::string name;
    // Edits the input in place; the loop passes it a fresh Full() for each case.
    std::function<void(In&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"saddr host bits", [](In& i) { i.saddr = P("100.64.0.1/10"); },
       "nft: saddr 100.64.0.1/10 must be the org's overlay IPv4 range"},
      {"saddr IPv6", [](In& i) { i.saddr = P("fd00::/48"); },
       "nft: saddr fd00::/48 must be the org's overlay IPv4 range"},
      {"lan iface", [](In& i) { i.lan = "eth1\"; flush"; },
       "nft: lan_iface \"eth1\\\"; flush\" isn't an interface name"},
      {"lan iface 16", [](In& i) { i.lan = std::string(16, 'e'); },
       "nft: lan_iface \"eeeeeeeeeeeeeeee\" isn't an interface name"},
      {"nat without saddr", [](In& i) { i.saddr.reset(); },
       "nft: IPv4 NAT mappings need the org's overlay IPv4 range"},
      {"nat ip mapped v6", [](In& i) { i.nat[0].nat_ip = "::ffff:100.116.0.5"; },
       "nft: nat_ip \"::ffff:100.116.0.5\" isn't IPv4"},
      {"lan ip", [](In& i) { i.nat[1].lan_ip = "192.168.1"; },
       "nft: lan_ip \"192.168.1\" isn't IPv4"},
      {"nat twice", [](In& i) { i.nat[1].nat_ip = "100.116.0.10"; },
       "nft: nat_ip 100.116.0.10 mapped twice"},
      {"port 0",
       [](In& i) {
         // Two bad ports: the first one in the given order is reported, here 0.
         i.nat[0].ports = {443, 0, 65536};
       },
       "nft: port 0 out of range"},
      {"port 65536",
       [](In& i) {
         // The same two bad values the other way round now report 65536. Checking after sorting
         // would report 0 in both cases.
         i.nat[0].ports = {65536, 0};
       },
       "nft: port 65536 out of range"},
      {"pool", [](In& i) { i.nat64->Pool = P("192.168.255.1/24"); },
       "nft: the translation pool 192.168.255.1/24 must be an IPv4 network"},
      {"tun", [](In& i) { i.nat64->Tun = ""; },
       "nft: the translator interface \"\" isn't an interface name"},
      {"overlay same as tun", [](In& i) { i.nat64->Overlay = "nat64"; },
       "nft: the overlay interface \"nat64\" isn't an interface name apart from the translator's "
       "and the LAN's"},
      {"overlay same as lan", [](In& i) { i.nat64->Overlay = "eth1"; },
       "nft: the overlay interface \"eth1\" isn't an interface name apart from the translator's "
       "and the LAN's"},
      {"front port", [](In& i) { i.nat64->FrontPort = 65536; },
       "nft: the HTTPS front port 65536 is out of range"},
      {"nat64 addr v4", [](In& i) { i.nat64->Mappings[0].Addr = A("10.0.0.1"); },
       "nft: NAT64 address 10.0.0.1 isn't IPv6"},
      {"nat64 addr mapped", [](In& i) { i.nat64->Mappings[0].Addr = A("::ffff:10.0.0.1"); },
       "nft: NAT64 address ::ffff:10.0.0.1 isn't IPv6"},
      {"nat64 lan v6", [](In& i) { i.nat64->Mappings[0].LANIP = A("fd00::1"); },
       "nft: NAT64 lan_ip fd00::1 isn't IPv4"},
      {"nat64 lan in pool", [](In& i) { i.nat64->Mappings[1].LANIP = A("192.168.255.7"); },
       "nft: NAT64 lan_ip 192.168.255.7 is inside the translation pool 192.168.255.0/24"},
      {"nat64 addr twice", [](In& i) { i.nat64->Mappings[1].Addr = i.nat64->Mappings[0].Addr; },
       "nft: NAT64 address fd00:64::c0a8:10b mapped twice"},
      {"nat64 lan twice", [](In& i) { i.nat64->Mappings[1].LANIP = i.nat64->Mappings[0].LANIP; },
       "nft: NAT64 lan_ip 192.168.1.11 mapped twice"},
      {"nat64 port", [](In& i) { i.nat64->Mappings[1].Ports = {70000}; },
       "nft: port 70000 out of range"},
      {"egress without saddr",
       [](In& i) {
         i.saddr.reset();
         // The mappings must go as well, or their own complaint about the missing overlay range
         // would come first.
         i.nat.clear();
       },
       "nft: egress needs the org's overlay IPv4 range"},
      {"egress iface", [](In& i) { i.egress_iface = "eth1"; },
       "nft: egress needs the overlay interface (\"eth1\"), apart from the LAN's"},
      {"egress iface empty", [](In& i) { i.egress_iface = ""; },
       "nft: egress needs the overlay interface (\"\"), apart from the LAN's"},
      {"default route", [](In& i) { i.egress[0].Prefix = P("0.0.0.0/0"); },
       "nft: egress prefix 0.0.0.0/0 must be an IPv4 network, never the default route"},
      {"egress host bits", [](In& i) { i.egress[0].Prefix = P("8.8.8.1/24"); },
       "nft: egress prefix 8.8.8.1/24 must be an IPv4 network, never the default route"},
      {"egress overlaps overlay", [](In& i) { i.egress[0].Prefix = P("100.100.0.0/24"); },
       "nft: egress prefix 100.100.0.0/24 overlaps the overlay 100.64.0.0/10"},
      {"egress holds nat ip",
       [](In& i) {
         i.saddr = P("100.64.0.0/16");
         i.egress[0].Prefix = P("100.116.0.0/24");
         for (Egress& e : i.egress) e.Sources = {P("100.64.0.0/24")};
       },
       "nft: egress prefix 100.116.0.0/24 holds the NAT IP 100.116.0.5"},
      {"egress overlaps earlier", [](In& i) { i.egress[1].Prefix = P("8.8.8.128/25"); },
       "nft: egress prefix 8.8.8.128/25 overlaps 8.8.8.0/24"},
      {"egress /23", [](In& i) { i.egress[0].Prefix = P("8.8.8.0/23"); },
       "nft: egress prefix 8.8.8.0/23 isn't a public network at the /24 floor"},
      {"egress private", [](In& i) { i.egress[0].Prefix = P("10.1.2.0/24"); },
       "nft: egress prefix 10.1.2.0/24 isn't a public network at the /24 floor"},
      {"egress no sources", [](In& i) { i.egress[1].Sources.clear(); },
       "nft: egress prefix 1.1.1.0/24 has no sources"},
      {"source shorter than overlay", [](In& i) { i.egress[1].Sources = {P("100.64.0.0/9")}; },
       "nft: egress source 100.64.0.0/9 for 1.1.1.0/24 isn't inside the overlay 100.64.0.0/10"},
      {"source outside", [](In& i) { i.egress[1].Sources = {P("10.0.0.0/24")}; },
       "nft: egress source 10.0.0.0/24 for 1.1.1.0/24 isn't inside the overlay 100.64.0.0/10"},
      {"source host bits", [](In& i) { i.egress[1].Sources = {P("100.64.0.1/24")}; },
       "nft: egress source 100.64.0.1/24 for 1.1.1.0/24 isn't inside the overlay 100.64.0.0/10"},
      {"nothing", [](In& i) { i = In{}; },
       "nft: nothing to render (no overlay IPv4 range and no IPv6 NAT mapping)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    In in = Full();
    c.change(in);
    Result<std::string> got = in.Build();
    // Prints the document if a broken input renders after all; the assertion also guards the
    // error() call that follows.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// The prefix length is part of the name, so two prefixes with the same address but different
// lengths get different counters.
TEST(EgressCounter, ReplacesDotsAndSlash) {
  EXPECT_EQ(EgressCounter(P("192.0.2.0/24")), "egress_192_0_2_0_24");
}

// The documents of the tests above, each of which must pass the guard and nft.
std::vector<std::pair<std::string, std::string>> Documents() {
  In alone;
  alone.saddr = P("100.64.0.0/10");
  // Leaves the overlay with its IPv4 mappings, a mix that the exact-text tests don't cover.
  In nat = Full();
  nat.nat64.reset();
  nat.egress.clear();
  std::vector<std::pair<std::string, std::string>> out;
  // The temporary list lives until the loop ends, so binding to its elements by reference is fine.
  for (auto& [name, in] : std::vector<std::pair<std::string, In>>{
           {"full", Full()}, {"overlay alone", alone}, {"nat64 only", NAT64Only()}, {"nat", nat}}) {
    Result<std::string> d = in.Build();
    // An ASSERT can't be used in a function that returns a value. A failed build is recorded here
    // and left out of the result, so the other documents are still checked.
    EXPECT_TRUE(d) << name << ": " << d.error().text();
    if (d) out.emplace_back(name, *d);
  }
  return out;
}

TEST(BuildKorvelRulesetEgress, EveryDocumentPassesTheGuardAndNft) {
  // Must stand in the test body itself: the macro skips or fails by returning from the function it
  // is in.
  KORVEL_NEED_NFT();
  for (const auto& [name, doc] : Documents()) {
    SCOPED_TRACE(name);
    Status guard = OwnTableOnly(doc);
    EXPECT_TRUE(guard) << guard.error().text();
    // Inside this namespace `testing` means korvel::render::nft::testing, not gtest's own. The -c
    // run parses and checks the document without applying it.
    testing::NsRun r = testing::NftCheck(doc);
    EXPECT_EQ(r.rc, 0) << r.out;
  }
}

// Applied twice for real over a host table of another owner: the second run
// replaces the table, and the other table stays.
TEST(BuildKorvelRulesetEgress, AppliesTwiceAndLeavesOtherTables) {
  KORVEL_NEED_NFT();
  const std::string doc = *Full().Build();
  const std::string filter =
      "table ip filter {\n  chain input {\n    type filter hook input priority 0; policy accept;\n "
      " }\n}\n";
  // The script runs under sh -e, so the first nft command that fails ends it and the exit code
  // covers them all. The filter table is loaded first, so that both runs of the document meet a
  // table they don't own.
  testing::NsRun r = testing::InNamespace(
      "nft -f filter.nft; nft -f doc.nft; nft -f doc.nft; nft list table inet dadaze_nat; echo ==; "
      "nft list tables",
      {{"filter.nft", filter}, {"doc.nft", doc}});
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string table = r.out.substr(0, r.out.find("=="));
  for (std::string_view want :
       {"counter denied_100_116_0_5", "counter denied_100_116_0_10", "counter egress_1_1_1_0_24",
        "counter egress_8_8_8_0_24", "chain prerouting", "chain postrouting", "chain forward"})
    EXPECT_NE(table.find(want), std::string::npos) << want << "\n" << r.out;
  // One table's worth of chains: the second run replaced the first.
  size_t chains = 0;
  // Restarting one character past each hit finds every later one and makes the loop end.
  for (size_t at = table.find("chain forward"); at != std::string::npos;
       at = table.find("chain forward", at + 1))
    ++chains;
  EXPECT_EQ(chains, 1u) << r.out;
  EXPECT_NE(r.out.find("table ip filter", r.out.find("==")), std::string::npos) << r.out;
}

}  // namespace ruleset_test
}  // namespace korvel::render::nft
