#include "redact/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::redact {
namespace {

Redactor fresh() { return Redactor({}, {}, {}); }

TEST(RedactString, EachRuleGivesExactOutput) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Authorization: Bearer abcdefghijkl", "Authorization: [removed:authorization]"},
      {"id AKIAABCDEFGHIJKLMNOP end", "id [removed:aws-key] end"},
      {"see (https://bob:pw@example.com/a/b?x=1).",
       "see (https://user-1:[removed:url-password]@host-1/a/b?[removed:url-query])."},
      {"korvel://join/abc123", "korvel://join/[removed:invite-link]"},
      {"https://example.com/invite/XYZ", "https://host-1/invite/[removed:invite-link]"},
      {"https://acct.blob.core.windows.net/c?sv=1&sig=abc", "https://host-1/c?[removed:sas]"},
      {"sv=2020&sp=r&sig=abc", "[removed:sas]"},
      {"sv=2020&sp=r", "sv=2020&sp=r"},
      {R"(secret: {"a": "}", "b": [1]} tail)", R"(secret: "[removed:secret-kv]" tail)"},
      {"key:\n  token: |\n    aaa\n    bbb\n  next: 1\n",
       "key:\n  token: [removed:secret-kv]\n  next: 1\n"},
      {R"(password="")", R"(password="")"},
      {"commit 0123456789abcdef0123456789abcdef01234567",
       "commit 0123456789abcdef0123456789abcdef01234567"},
      {"k Zx9Qm2Lp8Rt5Vw3Yb7Nc4Hd6Jf1Kg0Sa", "k [removed:high-entropy]"},
      {"code ABCD-EFGH-IJKL", "code ABCD-EFGH-IJKL"},
      {"code AB1D-EF2H-IJ3L", "code [removed:enrol-code]"},
      {"192.168.1.10 10.0.0.1 127.0.0.1 169.254.1.1 fe80::1 ::1",
       "192.168.1.10 10.0.0.1 127.0.0.1 169.254.1.1 fe80::1 ::1"},
      {"8.8.8.8 ::ffff:8.8.8.8 2001:db8::1", "ip-1 ip-1 ip-2"},
      // IPv6 runs before IPv4, so it is met first.
      {"100.64.1.1 fd00::1 224.0.0.1", "ip-2 ip-1 224.0.0.1"},
      {"v1.2.3.4 1.2.3.4.5", "v1.2.3.4 1.2.3.4.5"},
      {"00:00:00:00:00:00 aa:bb:cc:dd:ee:ff AA-BB-CC-DD-EE-FF aabb.ccdd.eeff",
       "00:00:00:00:00:00 mac-1 mac-1 mac-1"},
      {"README.md config.yaml a.b.md srv.corp github.com",
       "README.md config.yaml host-1 host-2 github.com"},
      {R"(C:\Users\Public\x C:\Users\bob\x)", R"(C:\Users\Public\x C:\Users\user-1\x)"},
      {R"(\\fileserv\share\p)", R"(\\host-1\share\p)"},
      {R"({"hostname": "PC-42", "host": "10.1.2.3"})",
       R"({"hostname": "host-1", "host": "10.1.2.3"})"},
      {"Account Name:\t-", "Account Name:\t-"},
      {"Account Name:  alice", "Account Name:  user-1"},
      {"Bob@Example.com bob@example.com", "user-1 user-1"},
      {"user-2 host-3", "user-2 host-3"},
      // ASCII classes: a non-ASCII digit or no-break space never matches.
      {"8\u00a0.8.8.8", "8\u00a0.8.8.8"},
  };
  for (const Case& c : cases) {
    Redactor r = fresh();
    EXPECT_EQ(r.String(c.in), c.want) << c.in;
  }
}

// A text redacted again by a fresh redactor is what it was: its labels are
// met again and stay, also where the text around a label reads as more.
TEST(RedactString, RedactedTextRedactsToItself) {
  struct Case {
    std::string in, once;
  };
  const std::vector<Case> cases = {
      {"8.8.8.8 then 2001:db8::1", "ip-2 then ip-1"},
      // The IPv6 rule drops the trailing colons and keeps them after the label.
      {"at e:::: y", "at ip-1:: y"},
      {"e:::", "ip-1:"},
      {"ip-1:: and mac-12::", "ip-1:: and mac-12::"},
  };
  for (const Case& c : cases) {
    const std::string once = fresh().String(c.in);
    EXPECT_EQ(once, c.once) << c.in;
    EXPECT_EQ(fresh().String(once), once) << c.in;
  }
  // After a label's hyphen, an address that is more than colons is still one.
  EXPECT_EQ(fresh().String("ip-2001:db8::1 host-12:34::1"), "ip-ip-1 host-ip-2");
}

TEST(RedactString, HostsShareLabelsAndReserveMovesPast) {
  Redactor r = fresh();
  EXPECT_EQ(r.String("PC1.Corp. pc1.corp pc2.corp"), "host-1. host-1 host-2");
  Redactor s = fresh();
  s.Reserve(R"({"x":"host-7"})");
  EXPECT_EQ(s.String("a.corp"), "host-8");
}

TEST(RedactString, EscapedStringsSearchedToDepthTwo) {
  auto nest = [](std::string s, int n) {
    for (int i = 0; i < n; ++i) {
      std::string q = "\"";
      for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
      }
      s = q + "\"";
    }
    return s;
  };
  // The token sits inside quoted strings so that only the escaped pass can
  // see it whole.
  std::string inner = "a \"token=abcdef\" b";
  for (int depth : {1, 2, 3}) {
    Redactor r = fresh();
    r.String(nest(inner, depth));
    EXPECT_TRUE(r.RemovedAny()) << depth;
  }
}

TEST(RedactString, TruncatesAtACharacterStart) {
  std::string big(1048575, 'a');
  big += "\xc3\xa9";  // é across the cut
  Redactor r = fresh();
  std::string out = r.String(big);
  EXPECT_TRUE(out.ends_with("a [truncated]"));
  EXPECT_EQ(out.size(), 1048575 + std::string(" [truncated]").size());
}

TEST(RedactField, KeysDecide) {
  struct Case {
    std::string key, value, want;
  };
  const std::vector<Case> cases = {
      {"Password", "x", "[removed:secret-kv]"},
      {"session-id", "abc", "[removed:session]"},
      {"hostname", "192.168.0.4", "192.168.0.4"},
      {"hostname", "DESKTOP-9", "host-1"},
      {"note", "", ""},
  };
  for (const Case& c : cases) {
    Redactor r = fresh();
    EXPECT_EQ(r.Field(c.key, c.value), c.want) << c.key;
  }
}

TEST(RedactAny, KeysInByteOrderAndSummary) {
  Redactor r({"ip"}, {{"org", {"acme"}}}, {});
  Object o;
  o["b_host"] = Value("x.corp");
  o["a_host"] = Value("y.corp");
  o["addr"] = Value("8.8.8.8");
  o["who"] = Value("ACME and acme-x");
  Value got = r.Any(Value(o));
  EXPECT_EQ(*got.Obj()->at("a_host").Str(), "host-1");
  EXPECT_EQ(*got.Obj()->at("b_host").Str(), "host-2");
  EXPECT_EQ(*got.Obj()->at("addr").Str(), "8.8.8.8");
  EXPECT_EQ(*got.Obj()->at("who").Str(), "org-1 and acme-x");
  Summary s = r.Summary();
  EXPECT_EQ(s.masked.at("ip"), 0);
  EXPECT_EQ(s.unmasked, std::vector<std::string>{"ip"});
}

TEST(ParseKinds, ListsAndRefusals) {
  auto k = ParseKinds(" Host,ip, host,,");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, (std::vector<std::string>{"host", "ip"}));
  auto bad = ParseKinds("secret");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().text(),
      "redact: unknown kind \"secret\" (want host, ip, user, org or mac; secrets can never be "
      "unmasked)");
}

}  // namespace
}  // namespace korvel::redact
