/*
 * Exercises the record helpers at their limits: the largest accepted value next to the first
 * refused one, and the exact error text. Small lambdas turn a Status into a string, "ok" for
 * success, so that one comparison covers both the outcome and the message. Several cases break
 * more than one rule on purpose, to pin which check runs first. The rest covers field lookup by
 * document kind and JSON round trips, including key names, member order and omitted members.
 */
#include "protocol/records.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/doc_kind.h"
#include "protocol/answers.h"

namespace korvel::protocol {
namespace {

TEST(CleanHostname, TrimsAndRefuses) {
  EXPECT_EQ(CleanHostname(" \t host-1 \t "), "host-1");
  // White space is judged by Unicode property, so multi-byte spaces are trimmed as well as ASCII
  // ones.
  EXPECT_EQ(CleanHostname("\xC2\xA0name\xE3\x80\x80"), "name");  // NBSP, ideographic space
  std::string h255(255, 'a');
  // The input is 259 bytes, yet it passes because the length is measured after the trim.
  EXPECT_EQ(CleanHostname("  " + h255 + "  "), h255);
  EXPECT_EQ(CleanHostname(std::string(256, 'a')), "");
  // Each literal is split before "b" because a hex escape takes in every hex digit that follows,
  // and b is one. The inputs put a zero-width space, a direction override, control characters,
  // line and paragraph separators, U+FFFD, an invalid byte and U+FEFF inside a name, where
  // trimming can't remove them.
  for (std::string_view bad : {"a\xE2\x80\x8B"
                               "b",
                               "a\xE2\x80\xAE"
                               "b",
                               "a\x01"
                               "b",
                               "a\x7F"
                               "b",
                               "a\xC2\x85"
                               "b",
                               "a\xE2\x80\xA8"
                               "b",
                               "a\xE2\x80\xA9"
                               "b",
                               "a\xEF\xBF\xBD"
                               "b",
                               "a\xFF"
                               "b",
                               "a\xEF\xBB\xBF"
                               "b"})
    EXPECT_EQ(CleanHostname(bad), "") << bad;
  // Empty here comes from trimming everything away, not from a refusal; the caller sees the same
  // result.
  EXPECT_EQ(CleanHostname("   "), "");
  // The bytes C3 BC decode to U+00FC, above the refused 7F to 9F range, so ordinary non-ASCII
  // letters are kept unchanged.
  EXPECT_EQ(CleanHostname("m\xC3\xBCller"), "m\xC3\xBCller");
}

TEST(CheckCarried, BoundsInOrder) {
  const std::string ok(8192, 'x'), over(8193, 'x');
  EXPECT_TRUE(CheckCarried(ok, ok, ClientVersion{std::string(64, 'n'), "1"}));
  EXPECT_TRUE(CheckCarried("", "", std::nullopt));
  // An error of another type also reads as "ok", which makes the comparisons below fail, so they
  // check the error type along with the code and detail.
  auto reason = [](const Status& st) {
    const ProtoError* pe = st ? nullptr : As<ProtoError>(st.error());
    return pe ? pe->Code + "|" + pe->Detail : std::string("ok");
  };
  // Both documents are too long; only the statement is reported because it is tested first.
  EXPECT_EQ(reason(CheckCarried(over, over, std::nullopt)),
            "policy_denied|home_statement: over 8192 bytes");
  EXPECT_EQ(reason(CheckCarried(ok, over, std::nullopt)),
            "policy_denied|home_trust: over 8192 bytes");
  EXPECT_EQ(reason(CheckCarried("", "", ClientVersion{"n", std::string(65, 'v')})),
            "policy_denied|client: a name or version over 64 bytes");
}

// Fills in a well-formed hash, so a case varies only the name, version and time.
Acceptance Acc(std::string doc, std::string version, int64_t at) {
  return Acceptance{std::move(doc), std::move(version), std::string(64, 'a'), at};
}

TEST(CheckAccepted, Rules) {
  const int64_t ts = 1'700'000'000'000;
  auto text = [&](const std::vector<Acceptance>& a) {
    Status st = CheckAccepted(a, ts);
    return st ? std::string("ok") : st.error().text();
  };
  // Eight entries are within the count limit, so the repeat is what gets reported, at index 1, the
  // first entry with an earlier one to match.
  EXPECT_EQ(text(std::vector<Acceptance>(8, Acc("terms", "1.0.0", ts))),
            "accepted[1]: terms 1.0.0 twice");
  // Every entry is bad as well, which shows that the count is checked before any entry is looked
  // at.
  std::vector<Acceptance> nine(9, Acceptance{"BAD", "", "", 0});
  EXPECT_EQ(text(nine), "accepted: at most 8 entries");
  // The first two times sit exactly on the window's edges. Two versions of "terms" aren't a
  // repeat, and 123456 uses all six digits allowed in the last part.
  EXPECT_EQ(text({Acc("terms", "1.0.0", ts + 300'000), Acc("terms", "1.0.1", ts - 31'536'000'000),
                  Acc("privacy", "1.2.123456", ts)}),
            "ok");
  EXPECT_EQ(text({Acc("terms", "1.0.0", ts + 300'001)}),
            "accepted[0]: at must be within a year before the request and not after it");
  EXPECT_EQ(text({Acc("terms", "1.0.0", ts - 31'536'000'001)}),
            "accepted[0]: at must be within a year before the request and not after it");
  // The first entry is valid, so the index in the message has to be 1.
  EXPECT_EQ(text({Acc("terms", "1.0.0", ts), Acc("Terms", "1.0.0", ts)}),
            "accepted[1]: doc must match ^[a-z][a-z0-9-]{0,63}$");
  EXPECT_EQ(text({Acc("1terms", "1.0.0", ts)}),
            "accepted[0]: doc must match ^[a-z][a-z0-9-]{0,63}$");
  EXPECT_EQ(text({Acc(std::string(65, 'a'), "1.0.0", ts)}),
            "accepted[0]: doc must match ^[a-z][a-z0-9-]{0,63}$");
  EXPECT_EQ(text({Acc(std::string(64, 'a'), "1.0.0", ts)}), "ok");
  // In turn: a leading zero, five digits, two parts, four parts, seven digits in the last part, a
  // prefix, a trailing newline and an empty part.
  for (std::string v :
       {"1.02.3", "10000.0.0", "1.2", "1.2.3.4", "1.2.1234567", "v1.2.3", "1.2.3\n", "1..3"})
    EXPECT_EQ(text({Acc("terms", v, ts)}), "accepted[0]: version must be semver") << v;
  EXPECT_EQ(text({Acc("terms", "9999.0.999999", ts)}), "ok");
  // Only the case of the hash differs from a valid entry.
  Acceptance upper = Acc("terms", "1.0.0", ts);
  upper.sha256 = std::string(64, 'A');
  EXPECT_EQ(text({upper}), "accepted[0]: sha256 must be 64 lowercase hex");
}

TEST(Have, FPAndWireKeys) {
  Have h;
  h.trust = 3;
  h.splash_tls = "s";
  h.cert = "c";
  EXPECT_EQ(h.FP("splash-tls"), "s");
  EXPECT_EQ(h.FP("cert"), "c");
  // trust is an epoch number, not a fingerprint, so its name finds nothing although the field is
  // set.
  EXPECT_EQ(h.FP("trust"), "");
  EXPECT_EQ(h.FP("unknown"), "");
  std::string text = json::Marshal(h);
  // The empty strings are left out, the splash_tls member is written with a hyphen, and the order
  // is that of the struct's description.
  EXPECT_EQ(text, "{\"cert\":\"c\",\"trust\":3,\"splash-tls\":\"s\"}");
  Have back;
  ASSERT_TRUE(json::Unmarshal(text, &back));
  EXPECT_EQ(back, h);
}

// Each kind reads its own field, by value and by text alike.
TEST(Have, EveryDocKindReadsItsOwnField) {
  // Every string is different, so a switch case that returned the wrong field would show up.
  const Have h{.cert = "c",
               .config = "g",
               .names = "n",
               .trust = 1,
               .nft = "f",
               .tls = "t",
               .splash_tls = "s",
               .placement = "p",
               .node = "o",
               .nat64 = "6"};
  const std::pair<DocKind, std::string> cases[] = {
      {DocKind::kCert, "c"},      {DocKind::kConfig, "g"}, {DocKind::kNames, "n"},
      {DocKind::kNat64, "6"},     {DocKind::kNft, "f"},    {DocKind::kTls, "t"},
      {DocKind::kSplashTls, "s"}, {DocKind::kTech, ""},    {DocKind::kNode, "o"},
      {DocKind::kPlacement, "p"}};
  for (const auto& [kind, want] : cases) {
    EXPECT_EQ(h.FP(kind), want) << Text(kind);
    // Goes from enum to text and back through the parser, so the two spellings have to agree.
    EXPECT_EQ(h.FP(Text(kind)), want) << Text(kind);
  }
}

TEST(Health, AppliedAndWedge) {
  Health h;
  h.last_apply = LastApply{"config", "f1", "applied", ""};
  h.applies["cert"] = LastApply{"cert", "f2", "unchanged", ""};
  // "cert" is found in applies; "config" isn't there and falls back to last_apply; "nft" is in
  // neither.
  EXPECT_EQ(h.Applied("cert")->fp, "f2");
  EXPECT_EQ(h.Applied("config")->fp, "f1");
  EXPECT_FALSE(h.Applied("nft"));

  auto wedge = [](int64_t ans, int64_t total, int64_t flaps, std::optional<WedgeReport> w) {
    Health x;
    x.lighthouses_answering = ans;
    x.lighthouses_total = total;
    x.tunnel_flaps = flaps;
    x.wedge = w;
    Status st = x.CheckWedge();
    return st ? std::string("ok") : st.error().text();
  };
  // All three counts are at their upper limits, which are inclusive.
  EXPECT_EQ(wedge(64, 64, 4096, std::nullopt), "ok");
  EXPECT_EQ(wedge(3, 2, 0, std::nullopt), "wedge: lighthouses 3/2 out of range");
  EXPECT_EQ(wedge(0, 65, 0, std::nullopt), "wedge: lighthouses 0/65 out of range");
  EXPECT_EQ(wedge(-1, 2, 0, std::nullopt), "wedge: lighthouses -1/2 out of range");
  EXPECT_EQ(wedge(0, 0, -1, std::nullopt), "wedge: tunnel_flaps -1 out of range");
  EXPECT_EQ(wedge(0, 0, 4097, std::nullopt), "wedge: tunnel_flaps 4097 out of range");
  EXPECT_EQ(wedge(0, 0, 0, WedgeReport{49, "", "", ""}), "wedge: restarts_24h 49 out of range");
  // 48 restarts is the highest allowed, so the check moves on to last, where the match is
  // case-sensitive.
  EXPECT_EQ(wedge(0, 0, 0, WedgeReport{48, "Cleared", "", ""}),
            "wedge: last \"Cleared\" isn't an outcome");
  // The message quotes only the first 20 of the 30 characters.
  EXPECT_EQ(wedge(0, 0, 0, WedgeReport{0, std::string(30, 'x'), "", ""}),
            "wedge: last \"xxxxxxxxxxxxxxxxxxxx\" isn't an outcome");
  // Fractional seconds and a numeric offset are accepted, as RFC 3339 allows.
  EXPECT_EQ(
      wedge(0, 0, 0,
            WedgeReport{0, "no_effect", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.5+01:00"}),
      "ok");
  // The text isn't a time either, but its 41 bytes are caught before parsing.
  EXPECT_EQ(wedge(0, 0, 0, WedgeReport{0, "failed", "", std::string(41, '1')}),
            "wedge: a time over 40 bytes");
  EXPECT_EQ(wedge(0, 0, 0, WedgeReport{0, "failed", "yesterday", ""}),
            "wedge: \"yesterday\" isn't RFC 3339");

  Health d;
  d.lighthouses_answering = 1;
  d.lighthouses_total = 2;
  d.tunnel_flaps = 3;
  d.wedge = WedgeReport{1, "failed", "", ""};
  d.tunnel_up = true;
  d.DropWedge();
  // Comparing whole records shows that the wedge part is back at its defaults and that tunnel_up
  // was left alone.
  Health want;
  want.tunnel_up = true;
  EXPECT_EQ(d, want);
  EXPECT_TRUE(WedgeKind("endpoint"));
  EXPECT_TRUE(WedgeKind("mobile"));
  EXPECT_FALSE(WedgeKind("gateway"));
}

TEST(GatewayCounters, Check) {
  GatewayCounters g;
  // Exactly 64 keys and a 200-byte err are both still accepted.
  for (int i = 0; i < 64; ++i) g.denied[std::to_string(i)] = 1;
  g.err = std::string(200, 'e');
  EXPECT_TRUE(g.Check());
  g.flows["x"] = 1;
  for (int i = 0; i < 65; ++i) g.egress[std::to_string(i)] = 1;
  EXPECT_EQ(g.Check().error().text(), "gateway counters: more than 64 keys");
  // The key counts are tested before err, so the oversized map has to go before the err message
  // can appear.
  g.egress.clear();
  g.err += "e";
  EXPECT_EQ(g.Check().error().text(), "gateway counters: err over 200 bytes");
}

TEST(ParseUpdateFailed, Rules) {
  UpdateFailed u;
  // The JSON escape decodes to a NUL, which is removed from detail.
  ASSERT_TRUE(ParseUpdateFailed(
      "{\"kind\":\"agent\",\"version\":\"1.2.3\",\"counter\":2,\"detail\":\"a\\u0000b\"}", &u));
  EXPECT_EQ(u, (UpdateFailed{"agent", "1.2.3", 2, "ab"}));

  std::string pad = "{\"kind\":\"dadaze\",\"version\":\"1\",\"counter\":0,\"detail\":\"";
  // The 2 is for the closing quote and brace, which bring the total to exactly 512 bytes.
  std::string at512 = pad + std::string(512 - pad.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at512.size(), 512u);
  EXPECT_TRUE(ParseUpdateFailed(at512, &u));
  // One trailing space makes 513 bytes. u still holds the previous result at this point, so
  // finding it empty afterwards proves that it was reset.
  Status st = ParseUpdateFailed(at512 + " ", &u);
  EXPECT_EQ(st.error().text(), "update_failed: detail too long");
  EXPECT_EQ(u, UpdateFailed{});

  EXPECT_EQ(ParseUpdateFailed("{\"kind\":1}", &u).error().text(),
            "update_failed: detail is not its JSON");
  EXPECT_EQ(u, UpdateFailed{});
  EXPECT_EQ(ParseUpdateFailed("not json", &u).error().text(),
            "update_failed: detail is not its JSON");

  struct Case {
    std::string in, want;
  };
  // The cases follow the order of the checks: kind, version length, version characters, counter.
  // The tab and DEL are written as JSON escapes, so they reach the version check only after
  // decoding.
  const Case cases[] = {
      {"{\"kind\":\"tool\",\"version\":\"1\"}", "update_failed: kind must be agent or dadaze"},
      {"{\"kind\":\"Agent\",\"version\":\"1\"}", "update_failed: kind must be agent or dadaze"},
      {"{\"kind\":\"\",\"version\":\"1\"}", "update_failed: kind must be agent or dadaze"},
      {"{\"kind\":\"agent\",\"version\":\"\"}", "update_failed: version must be 1-64 bytes"},
      {"{\"kind\":\"agent\",\"version\":\"" + std::string(65, '1') + "\"}",
       "update_failed: version must be 1-64 bytes"},
      {"{\"kind\":\"agent\",\"version\":\"1\\t2\"}",
       "update_failed: version has a control character"},
      {"{\"kind\":\"agent\",\"version\":\"1\\u007f\"}",
       "update_failed: version has a control character"},
      {"{\"kind\":\"agent\",\"version\":\"1\",\"counter\":-1}",
       "update_failed: counter must be >= 0"},
  };
  for (const Case& c : cases) {
    Status s = ParseUpdateFailed(c.in, &u);
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error().text(), c.want);
  }
  // A check failure still hands back what was decoded.
  EXPECT_EQ(u.counter, -1);
  EXPECT_EQ(u.kind, "agent");
}

TEST(Requests, CommonStandsBesideTheRecord) {
  CheckinReq r;
  r.op = "checkin";
  r.pv = 1;
  r.ctr = 9;
  r.dev = "dev_1";
  std::string text = json::Marshal(r);
  // The common members come first, in their own order, followed directly by the record's own.
  EXPECT_TRUE(
      text.starts_with("{\"op\":\"checkin\",\"pv\":1,\"aud\":\"\",\"org\":\"\",\"ts\":0,\"nonce\":"
                       "\"\",\"ctr\":9,\"dev\":\"dev_1\","))
      << text;
  // The two nullable members are always written.
  EXPECT_NE(text.find("\"host_pub_next\":null,\"tls_csr\":null"), std::string::npos) << text;
  // CheckinReq declares its own omit list, which hides the base's name in C++, yet the empty crit
  // must still be left out.
  EXPECT_EQ(text.find("crit"), std::string::npos);
  CheckinReq back;
  ASSERT_TRUE(json::Unmarshal(text, &back));
  EXPECT_EQ(back, r);
  EXPECT_EQ(back.Common().ctr, 9u);
}

}  // namespace
}  // namespace korvel::protocol
