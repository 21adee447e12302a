/*
 * Tests the NAT64 document from both ends: what BuildNAT64Doc writes, what ParseNAT64Doc accepts,
 * and the error texts of the Check they share. The build tests compare the JSON byte for byte and
 * feed it back through the parser, while the parse tests use hand-written JSON. Table cases carry
 * the expected error, an empty one meaning success. Messages are matched whole, so rewording an
 * error or reordering the rules in Check can fail a case here.
 */
#include "render/nft/nat64.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvel::render::nft {
namespace {

IPPrefix P(std::string_view s) { return *IPPrefix::Parse(s); }

const IPPrefix kPrefix = P("64:ff9b:1::/96");
const IPPrefix kPool = P("100.127.0.0/24");

TEST(BuildNAT64Doc, WritesCompactSortedCanonicalAndReadsBack) {
  // Given in descending order and in two non-canonical spellings, upper case and uncompressed.
  // c0a8:10b is greater than c0a8:10a, so the second entry has to come out first.
  const std::vector<NAT64Front> fronts = {{"64:FF9B:1::C0A8:10B", 443, "https"},
                                          {"64:ff9b:1:0:0:0:c0a8:10a", 8080, "http"}};
  // Kept to show that the builder leaves the caller's fronts as they were.
  const std::vector<NAT64Front> given = fronts;
  Result<std::string> doc = BuildNAT64Doc(kPrefix, kPool, 1400, "nat64", fronts);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(
      *doc,
      "{\"prefix\":\"64:ff9b:1::/96\",\"pool\":\"100.127.0.0/24\",\"tun\":\"nat64\",\"mtu\":1400,"
      "\"fronts\":[{\"addr\":\"64:ff9b:1::c0a8:10a\",\"lan_port\":8080,\"upstream\":\"http\"},"
      "{\"addr\":\"64:ff9b:1::c0a8:10b\",\"lan_port\":443,\"upstream\":\"https\"}]}");
  EXPECT_EQ(fronts, given);
  Result<NAT64> back = ParseNAT64Doc(*doc);
  ASSERT_TRUE(back) << back.error().text();
  NAT64 want{kPrefix,
             kPool,
             "nat64",
             1400,
             {{"64:ff9b:1::c0a8:10a", 8080, "http"}, {"64:ff9b:1::c0a8:10b", 443, "https"}}};
  EXPECT_EQ(*back, want);

  // The same fronts written by hand in the given form are refused.
  EXPECT_EQ(
      ParseNAT64Doc("{\"prefix\":\"64:ff9b:1::/96\",\"pool\":\"100.127.0.0/24\",\"tun\":\"nat64\","
                    "\"mtu\":1400,\"fronts\":[{\"addr\":\"64:FF9B:1::C0A8:10B\",\"lan_port\":443,"
                    "\"upstream\":\"https\"}]}")
          .error()
          .text(),
      "nft: front \"64:FF9B:1::C0A8:10B\" isn't a canonical address in 64:ff9b:1::/96");
  // Both addresses are canonical and inside the prefix, so the order is what fails: ::2 becomes
  // the previous address and ::1 isn't above it.
  EXPECT_EQ(
      ParseNAT64Doc("{\"prefix\":\"64:ff9b:1::/96\",\"pool\":\"100.127.0.0/24\",\"tun\":\"nat64\","
                    "\"mtu\":1400,\"fronts\":[{\"addr\":\"64:ff9b:1::2\",\"lan_port\":1,"
                    "\"upstream\":\"http\"},{\"addr\":\"64:ff9b:1::1\",\"lan_port\":1,"
                    "\"upstream\":\"http\"}]}")
          .error()
          .text(),
      "nft: front 64:ff9b:1::1 is out of order or twice");
}

TEST(BuildNAT64Doc, NoFrontsLeavesTheMemberOut) {
  Result<std::string> doc = BuildNAT64Doc(kPrefix, kPool, 1280, "nat64", {});
  ASSERT_TRUE(doc);
  EXPECT_EQ(
      *doc,
      "{\"prefix\":\"64:ff9b:1::/96\",\"pool\":\"100.127.0.0/24\",\"tun\":\"nat64\",\"mtu\":1280}");
  // Each tail replaces the closing brace that substr cuts off. The member left out, an empty array
  // and null all read as no fronts.
  for (std::string tail : {"}", ",\"fronts\":[]}", ",\"fronts\":null}"}) {
    Result<NAT64> r = ParseNAT64Doc(doc->substr(0, doc->size() - 1) + tail);
    ASSERT_TRUE(r) << tail << ": " << r.error().text();
    EXPECT_TRUE(r->Fronts.empty());
  }
}

// Values on a limit are written and those one step beyond are refused: /16 and /30 against /15 and
// /31, 1280 and 9000 against 1279 and 9001.
TEST(BuildNAT64Doc, ChecksEachRuleAtItsBoundaries) {
  struct Case {
    std::string name;
    IPPrefix prefix, pool;
    int64_t mtu;
    std::string tun;
    std::vector<NAT64Front> fronts;
    std::string want;  // empty: written
  };
  const std::vector<NAT64Front> one = {{"64:ff9b:1::1", 443, "https"}};
  const std::vector<Case> cases = {
      {"pool /16", kPrefix, P("100.127.0.0/16"), 1400, "nat64", one, ""},
      {"pool /30", kPrefix, P("100.127.0.4/30"), 1400, "nat64", one, ""},
      {"pool /15", kPrefix, P("100.126.0.0/15"), 1400, "nat64", one,
       "nft: the translation pool \"100.126.0.0/15\" must be an IPv4 network from /16 to /30"},
      {"pool /31", kPrefix, P("100.127.0.0/31"), 1400, "nat64", one,
       "nft: the translation pool \"100.127.0.0/31\" must be an IPv4 network from /16 to /30"},
      {"pool host bits", kPrefix, P("100.127.0.1/24"), 1400, "nat64", one,
       "nft: the translation pool \"100.127.0.1/24\" must be an IPv4 network from /16 to /30"},
      {"mtu 1280", kPrefix, kPool, 1280, "nat64", one, ""},
      {"mtu 9000", kPrefix, kPool, 9000, "nat64", one, ""},
      {"mtu 1279", kPrefix, kPool, 1279, "nat64", one,
       "nft: the NAT64 MTU 1279 is outside 1280 (IPv6's minimum) to 9000"},
      {"mtu 9001", kPrefix, kPool, 9001, "nat64", one,
       "nft: the NAT64 MTU 9001 is outside 1280 (IPv6's minimum) to 9000"},
      {"prefix /64", P("64:ff9b:1::/64"), kPool, 1400, "nat64", one,
       "nft: the NAT64 prefix \"64:ff9b:1::/64\" must be a canonical IPv6 /96"},
      {"prefix host bits", P("64:ff9b:1::1/96"), kPool, 1400, "nat64", one,
       "nft: the NAT64 prefix \"64:ff9b:1::1/96\" must be a canonical IPv6 /96"},
      {"prefix mapped",
       P("::ffff:0.0.0.0/96"),
       kPool,
       1400,
       "nat64",
       {},
       "nft: the NAT64 prefix \"::ffff:0.0.0.0/96\" must be a canonical IPv6 /96"},
      {"tun", kPrefix, kPool, 1400, "nat 64", one,
       "nft: the translator interface \"nat 64\" isn't an interface name"},
      {"front outside",
       kPrefix,
       kPool,
       1400,
       "nat64",
       {{"64:ff9b:2::1", 443, "https"}},
       "nft: front \"64:ff9b:2::1\" isn't a canonical address in 64:ff9b:1::/96"},
      {"front not an address",
       kPrefix,
       kPool,
       1400,
       "nat64",
       {{"front", 443, "https"}},
       "nft: front \"front\" isn't a canonical address in 64:ff9b:1::/96"},
      {"front twice",
       kPrefix,
       kPool,
       1400,
       "nat64",
       {{"64:ff9b:1::1", 443, "https"}, {"64:FF9B:1::1", 80, "http"}},
       "nft: front 64:ff9b:1::1 is out of order or twice"},
      {"port before scheme",
       kPrefix,
       kPool,
       1400,
       "nat64",
       {{"64:ff9b:1::1", 0, "ftp"}},
       "nft: front 64:ff9b:1::1: LAN port 0 out of range"},
      {"port 65536",
       kPrefix,
       kPool,
       1400,
       "nat64",
       {{"64:ff9b:1::1", 65536, "http"}},
       "nft: front 64:ff9b:1::1: LAN port 65536 out of range"},
      {"scheme",
       kPrefix,
       kPool,
       1400,
       "nat64",
       {{"64:ff9b:1::1", 65535, "HTTP"}},
       "nft: front 64:ff9b:1::1: upstream \"HTTP\" (http or https)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> doc = BuildNAT64Doc(c.prefix, c.pool, c.mtu, c.tun, c.fronts);
    // A document written against expectation yields "written", so the comparison fails with a
    // readable text instead of asking a success for its error.
    if (!c.want.empty()) {
      EXPECT_EQ(doc ? "written" : doc.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(doc) << doc.error().text();
    // Parsing and building again must give the same bytes, so a document can pass through both
    // functions without drifting.
    Result<NAT64> back = ParseNAT64Doc(*doc);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*BuildNAT64Doc(back->Prefix, back->Pool, back->MTU, back->Tun, back->Fronts), *doc);
  }
}

TEST(ParseNAT64Doc, ReadsStrictly) {
  // Left without its closing brace, so a case can add members and close the object itself.
  const std::string head = R"({"prefix":"64:ff9b:1::/96","pool":"100.127.0.0/24","tun":"nat64")";
  struct Case {
    std::string name, doc, want;  // want empty: read
  };
  // Errors from scanning, parsing or decoding start with "nft: nat64 doc:", and those from Check
  // don't. With mtu repeated, 1 then 1400 is read and 1400 then 1 is refused, since the later
  // value is the one checked. The two prefix cases omit the other members, because Check stops at
  // the prefix before it gets to them.
  const std::vector<Case> cases = {
      {"empty", "", "nft: nat64 doc: unexpected end of JSON input"},
      {"trailing white space", head + ",\"mtu\":1400}\n\t ", ""},
      {"second value", head + ",\"mtu\":1400} {}", "nft: nat64 doc: trailing data"},
      {"trailing garbage", head + ",\"mtu\":1400}x", "nft: nat64 doc: trailing data"},
      {"misspelt member", head + ",\"mtv\":1400}", "nft: nat64 doc: json: unknown field \"mtv\""},
      {"member in another case", head + ",\"MTU\":1400}",
       "nft: nat64 doc: json: unknown field \"MTU\""},
      {"unknown front member", head + R"(,"mtu":1400,"fronts":[{"addr":"64:ff9b:1::1","port":1}]})",
       "nft: nat64 doc: json: unknown field \"port\""},
      {"last repeat counts", head + ",\"mtu\":1,\"mtu\":1400}", ""},
      {"last repeat counts against", head + ",\"mtu\":1400,\"mtu\":1}",
       "nft: the NAT64 MTU 1 is outside 1280 (IPv6's minimum) to 9000"},
      {"mtu fraction", head + ",\"mtu\":1400.5}",
       "nft: nat64 doc: json: cannot unmarshal number 1400.5 into field NAT64Doc.mtu of type "
       "int64"},
      {"mtu text", head + ",\"mtu\":\"1400\"}",
       "nft: nat64 doc: json: cannot unmarshal string into field NAT64Doc.mtu of type int64"},
      {"missing mtu", head + "}", "nft: the NAT64 MTU 0 is outside 1280 (IPv6's minimum) to 9000"},
      {"upper-case prefix", R"({"prefix":"64:FF9B:1::/96"})",
       "nft: the NAT64 prefix \"64:FF9B:1::/96\" must be a canonical IPv6 /96"},
      {"uncompressed prefix", R"({"prefix":"64:ff9b:1:0:0:0::/96"})",
       "nft: the NAT64 prefix \"64:ff9b:1:0:0:0::/96\" must be a canonical IPv6 /96"},
      {"not an object", "[]",
       "nft: nat64 doc: json: cannot unmarshal array into value of type nft.NAT64Doc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<NAT64> r = ParseNAT64Doc(c.doc);
    if (c.want.empty())
      EXPECT_TRUE(r) << r.error().text();
    else
      EXPECT_EQ(r ? "read" : r.error().text(), c.want);
  }
}

TEST(AddrLess, AddressesByValueElseText) {
  EXPECT_TRUE(AddrLess("10.0.0.9", "10.0.0.10"));
  EXPECT_TRUE(AddrLess("255.255.255.255", "::1"));
  EXPECT_TRUE(AddrLess("::9", "::a"));
  EXPECT_TRUE(AddrLess("::a", "x"));
  EXPECT_FALSE(AddrLess("b", "::a"));
}

}  // namespace
}  // namespace korvel::render::nft
