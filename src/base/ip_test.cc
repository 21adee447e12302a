#include "base/ip.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

IPAddr A(std::string_view s) {
  auto r = IPAddr::Parse(s);
  EXPECT_TRUE(r.has_value()) << s << ": " << r.error().text();
  return r.value_or(IPAddr());
}

IPPrefix P(std::string_view s) {
  auto r = IPPrefix::Parse(s);
  EXPECT_TRUE(r.has_value()) << s << ": " << r.error().text();
  return r.value_or(IPPrefix());
}

TEST(IPAddrTest, ParsePrintsCanonically) {
  struct Case {
    std::string_view in, out;
    int bits;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", 32},
      {"192.168.1.10", "192.168.1.10", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},     // first of equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", 128},       // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // one zero group stays
      {"fe80::", "fe80::", 128},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
  };
  for (const auto& c : cases) {
    IPAddr a = A(c.in);
    EXPECT_EQ(a.String(), c.out) << c.in;
    EXPECT_EQ(a.BitLen(), c.bits) << c.in;
  }
  EXPECT_EQ(IPAddr().String(), "invalid IP");
  EXPECT_FALSE(IPAddr().valid());
}

TEST(IPAddrTest, ParseErrors) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"x", R"(ParseAddr("x"): unable to parse IP)"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.00", R"(ParseAddr("1.2.3.00"): IPv4 field has octet with leading zero)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"1.2.3.", R"(ParseAddr("1.2.3."): IPv4 field must have at least one digit (at "."))"},
      {"1.2.3.4x", R"(ParseAddr("1.2.3.4x"): unexpected character (at "x"))"},
      {"fe80::1%eth0", R"(ParseAddr("fe80::1%eth0"): IPv6 zones are not supported)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1:2:3:4:5:6:7:8:9",
       R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::",
       R"(ParseAddr("12345::"): each colon-separated field must have at most 4 hex digits (at "12345::"))"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {":1",
       R"(ParseAddr(":1"): each colon-separated field must have at least one digit (at ":1"))"},
      {"1:2:3:4:5:6:7:8::",
       R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
      {"1:2::3:4:5:6:7:8",
       R"(ParseAddr("1:2::3:4:5:6:7:8"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:1.2.3.4",
       R"(ParseAddr("1:2:3:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"::ffff:01.2.3.4",
       R"(ParseAddr("::ffff:01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1:2g::", R"(ParseAddr("1:2g::"): unexpected character, want colon (at "g::"))"},
  };
  for (const auto& c : cases) {
    auto r = IPAddr::Parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(IPAddrTest, MappedFormsAndClasses) {
  IPAddr v4 = A("1.2.3.4"), mapped = A("::ffff:1.2.3.4");
  EXPECT_NE(v4, mapped);
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(v4.As16(), mapped.As16());
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_LT(v4, A("::"));  // IPv4 orders before IPv6
  EXPECT_LT(A("1.2.3.4"), A("1.2.3.5"));

  struct Case {
    std::string_view in;
    bool priv, loop, unspec, linklocal, multi;
  };
  const Case cases[] = {
      {"10.1.2.3", true, false, false, false, false},
      {"172.16.0.1", true, false, false, false, false},
      {"172.32.0.1", false, false, false, false, false},
      {"192.168.0.1", true, false, false, false, false},
      {"::ffff:192.168.0.1", true, false, false, false, false},
      {"fd00::1", true, false, false, false, false},
      {"fc00::1", true, false, false, false, false},
      {"fe00::1", false, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false},
      {"::1", false, true, false, false, false},
      {"0.0.0.0", false, false, true, false, false},
      {"::", false, false, true, false, false},
      {"169.254.1.1", false, false, false, true, false},
      {"fe80::1", false, false, false, true, false},
      {"febf::1", false, false, false, true, false},
      {"fec0::1", false, false, false, false, false},
      {"224.0.0.1", false, false, false, false, true},
      {"ff02::1", false, false, false, false, true},
      {"8.8.8.8", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    IPAddr a = A(c.in);
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.in;
    EXPECT_EQ(a.IsLoopback(), c.loop) << c.in;
    EXPECT_EQ(a.IsUnspecified(), c.unspec) << c.in;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linklocal) << c.in;
    EXPECT_EQ(a.IsMulticast(), c.multi) << c.in;
  }
}

TEST(IPAddrTest, Next) {
  EXPECT_EQ(A("10.0.0.255").Next(), A("10.0.1.0"));
  EXPECT_FALSE(A("255.255.255.255").Next().valid());
  EXPECT_EQ(A("::ffff").Next(), A("::1:0"));
  EXPECT_FALSE(A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").Next().valid());
  EXPECT_FALSE(IPAddr().Next().valid());
}

TEST(IPPrefixTest, ParseAndErrors) {
  IPPrefix p = P("10.1.2.3/8");
  EXPECT_EQ(p.String(), "10.1.2.3/8");
  EXPECT_FALSE(p.IsCanonical());
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(P("10.0.0.0/8").IsCanonical());
  EXPECT_EQ(P("FD00:1:2:3::5/48").Masked().String(), "fd00:1:2::/48");
  EXPECT_EQ(P("1.2.3.4/0").Masked().String(), "0.0.0.0/0");
  EXPECT_EQ(P("1.2.3.4/32").Masked().String(), "1.2.3.4/32");
  EXPECT_EQ(P("10.255.255.255/13").Masked().String(), "10.248.0.0/13");
  EXPECT_EQ(P("::ffff:1.2.3.4/120").String(), "::ffff:1.2.3.4/120");
  EXPECT_EQ(IPPrefix().String(), "invalid Prefix");
  EXPECT_FALSE(IPPrefix(A("1.2.3.4"), 33).valid());

  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"10.0.0.0", R"(netip.ParsePrefix("10.0.0.0"): no '/')"},
      {"10.0.0.0/", R"(netip.ParsePrefix("10.0.0.0/"): bad bits after slash: "")"},
      {"10.0.0.0/08", R"(netip.ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {"10.0.0.0/+8", R"(netip.ParsePrefix("10.0.0.0/+8"): bad bits after slash: "+8")"},
      {"10.0.0.0/8x", R"(netip.ParsePrefix("10.0.0.0/8x"): bad bits after slash: "8x")"},
      {"10.0.0.0/33", R"(netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {"::/129", R"(netip.ParsePrefix("::/129"): prefix length out of range)"},
      {"10.0.0.0/99999999999",
       R"(netip.ParsePrefix("10.0.0.0/99999999999"): prefix length out of range)"},
      {"fe80::%eth0/64",
       R"(netip.ParsePrefix("fe80::%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"010.0.0.0/8",
       R"(netip.ParsePrefix("010.0.0.0/8"): ParseAddr("010.0.0.0"): IPv4 field has octet with leading zero)"},
      {"x/8", R"(netip.ParsePrefix("x/8"): ParseAddr("x"): unable to parse IP)"},
  };
  for (const auto& c : cases) {
    auto r = IPPrefix::Parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(IPPrefixTest, ContainsAndOverlaps) {
  IPPrefix net = P("10.1.0.0/16");
  EXPECT_TRUE(net.Contains(A("10.1.255.255")));
  EXPECT_FALSE(net.Contains(A("10.2.0.0")));
  EXPECT_FALSE(net.Contains(A("::ffff:10.1.0.1")));       // other family
  EXPECT_TRUE(P("10.1.2.3/16").Contains(A("10.1.0.0")));  // host bits ignored
  EXPECT_TRUE(P("0.0.0.0/0").Contains(A("8.8.8.8")));
  EXPECT_FALSE(P("::/0").Contains(A("8.8.8.8")));
  EXPECT_TRUE(P("fd00::/8").Contains(A("fd12::1")));
  EXPECT_FALSE(IPPrefix().Contains(A("1.2.3.4")));

  struct Case {
    std::string_view a, b;
    bool overlaps, a_holds_b;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true, true},
      {"10.1.0.0/16", "10.0.0.0/8", true, false},
      {"10.1.0.0/16", "10.2.0.0/16", false, false},
      {"10.1.0.0/16", "10.1.0.0/16", true, true},
      {"0.0.0.0/0", "192.168.0.0/24", true, true},
      {"0.0.0.0/0", "::/0", false, false},
      {"fd00:1::/32", "fd00:1:2::/48", true, true},
      {"fd00:1:2::/48", "fd00:1:3::/48", false, false},
      {"10.1.2.3/16", "10.1.200.0/24", true, true},  // unmasked prefixes compare masked
  };
  for (const auto& c : cases) {
    IPPrefix a = P(c.a), b = P(c.b);
    EXPECT_EQ(a.Overlaps(b), c.overlaps) << c.a << " " << c.b;
    EXPECT_EQ(b.Overlaps(a), c.overlaps) << c.b << " " << c.a;
    EXPECT_EQ(a.ContainsPrefix(b), c.a_holds_b) << c.a << " " << c.b;
  }
}

// PublicV4 looks at the two ends of a prefix; TouchesNonPublicV4 at any overlap.
TEST(PublicV4Test, BothEndsDecideAnyOverlapTouches) {
  struct Case {
    const char* prefix;
    bool public_, touches;
  };
  const Case cases[] = {
      {"1.2.3.0/24", true, false},
      {"8.8.8.8/32", true, false},
      {"10.1.2.0/24", false, true},
      {"192.168.5.0/24", false, true},
      {"100.64.1.0/24", false, true},
      {"224.0.0.0/24", false, true},
      {"255.255.255.255/32", false, true},
      {"203.0.113.0/24", false, true},
      // First address in 0.0.0.0/8, last in 255.255.255.255/32: two rows.
      {"0.0.0.0/0", false, true},
      // The last address 11.255.255.255 lies in no reserved row.
      {"10.0.0.0/7", true, true},
      // Only the /29 and the /31 at .170 are listed.
      {"192.0.0.0/24", true, true},
      {"192.0.0.8/29", true, false},
      {"192.0.0.170/31", false, true},
      // Begins outside reserved space, ends inside it.
      {"203.0.112.0/23", true, true},
      // Shared space counts only when it holds both ends.
      {"100.0.0.0/9", true, true},
      {"100.64.0.0/10", false, true},
      {"100.63.255.0/24", true, false},
      // Multicast then reserved future use: no one range holds both ends.
      {"224.0.0.0/3", true, true},
      // An unmasked address: its own host bits are filled for the last address.
      {"10.9.9.9/24", false, true},
  };
  for (const Case& c : cases) {
    IPPrefix p = P(c.prefix);
    EXPECT_EQ(PublicV4(p), c.public_) << c.prefix;
    EXPECT_EQ(TouchesNonPublicV4(p), c.touches) << c.prefix;
  }
}

TEST(PublicV4Test, NonIPv4IsNeverPublic) {
  EXPECT_FALSE(PublicV4(IPPrefix()));
  EXPECT_FALSE(PublicV4(P("2001:db8::/32")));
  EXPECT_FALSE(TouchesNonPublicV4(P("::/0")));
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(PrefixTableTest, LongestMatchPerFamily) {
  PrefixTable<std::string> t;
  EXPECT_EQ(t.Lookup(*IPAddr::Parse("10.0.0.1")), nullptr);
  t.Insert(*IPPrefix::Parse("10.0.0.0/8"), "ten");
  t.Insert(*IPPrefix::Parse("10.1.2.3/16"), "ten-one");  // masked on insert
  t.Insert(*IPPrefix::Parse("10.1.2.3/32"), "host");
  t.Insert(*IPPrefix::Parse("0.0.0.0/0"), "v4 default");
  t.Insert(*IPPrefix::Parse("fd00::/8"), "ula");
  t.Insert(*IPPrefix::Parse("fd00:1::/48"), "org");
  t.Insert(*IPPrefix::Parse("10.0.0.0/8"), "ten again");  // replaces, keeps one entry
  struct Case {
    const char* addr;
    const char* want;  // null: no match
  } cases[] = {
      {"10.1.2.3", "host"},       {"10.1.2.4", "ten-one"},      {"10.2.0.0", "ten again"},
      {"11.0.0.1", "v4 default"}, {"fd00:1::9", "org"},         {"fd00:2::1", "ula"},
      {"fe80::1", nullptr},       {"::ffff:10.1.2.3", nullptr},
  };
  for (const Case& c : cases) {
    const std::string* got = t.Lookup(*IPAddr::Parse(c.addr));
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.addr;
    } else {
      ASSERT_NE(got, nullptr) << c.addr;
      EXPECT_EQ(*got, c.want) << c.addr;
    }
  }
  EXPECT_EQ(t.size(), 6u);
  EXPECT_EQ(t.Prefixes()[1].String(), "10.1.0.0/16");
  EXPECT_FALSE(t.Contains(IPAddr()));
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Past a few prefixes the table walks its trie: both ways agree.
TEST(PrefixTableTest, SmallAndLargeTablesAgree) {
  PrefixTable<int> large;
  std::vector<IPPrefix> nets;
  for (int i = 0; i < 40; ++i)
    nets.push_back(
        *IPPrefix::Parse("10." + std::to_string(i) + ".0.0/" + std::to_string(8 + i % 17)));
  nets.push_back(*IPPrefix::Parse("fd00:1::/48"));
  nets.push_back(*IPPrefix::Parse("fd00:1:0:5::/64"));
  for (size_t i = 0; i < nets.size(); ++i) large.Insert(nets[i], static_cast<int>(i));
  for (const char* a : {"10.3.1.1", "10.0.200.1", "10.39.0.1", "11.0.0.1", "fd00:1:0:5::9",
                        "fd00:1:0:6::9", "fd00:2::1"}) {
    PrefixTable<int> few;
    for (size_t i = nets.size() - 4; i < nets.size(); ++i) few.Insert(nets[i], static_cast<int>(i));
    const IPAddr addr = *IPAddr::Parse(a);
    // A brute-force longest match over the same prefixes.
    int want = -1, best = -1;
    for (size_t i = 0; i < nets.size(); ++i)
      if (nets[i].Masked().Contains(addr) && nets[i].Bits() > best) {
        best = nets[i].Bits();
        want = static_cast<int>(i);
      }
    const int* got = large.Lookup(addr);
    EXPECT_EQ(got ? *got : -1, want) << a;
    int want_few = -1;
    best = -1;
    for (size_t i = nets.size() - 4; i < nets.size(); ++i)
      if (nets[i].Masked().Contains(addr) && nets[i].Bits() > best) {
        best = nets[i].Bits();
        want_few = static_cast<int>(i);
      }
    const int* got_few = few.Lookup(addr);
    EXPECT_EQ(got_few ? *got_few : -1, want_few) << a;
  }
}

}  // namespace
}  // namespace korvel
