/*
 * Checks the chain rule, the form checks and the small rules around them against one fixed clock,
 * with documents built in memory and no store or network. Offer gives a valid document that the
 * other helpers vary: Later turns it into a later link, P wraps it unsigned for Next, and Seal
 * makes a real envelope where bytes are needed. Most tests walk a table in which an empty
 * expectation picks the success or the refusal branch. Refusal texts are compared in full, because
 * peers and the delivery code read them.
 */
#include "grants/doc.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "base/grant_doc_kind.h"
#include "base/grant_state.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "grants/docs.h"
#include "protocol/keys.h"

namespace korvel::grants {
namespace doc_test {

using std::chrono::hours;
using std::chrono::seconds;

// Every time in these tests is an offset from this instant, so no result depends on when they run.
// It falls on a whole second, so DocTime loses nothing when it writes it out.
const Time kNow = ParseRFC3339("2026-12-16T10:00:00Z").value();
// Exactly 26 characters follow "grt_", and the last may be replaced: the Parse table drops it or
// swaps in a letter outside the alphabet to get ids that are wrong in one place only.
constexpr std::string_view kID = "grt_01HZX3K8Q9W2V4T6Y8B0C2D4E6";

// The baseline must pass both Next and Parse as it stands, so that a case changing one member is
// refused for that member alone. Its not_after is 720 h out, inside the 721 h reach, and prev and
// ends_at stay unset. The order of the two ports matters to the terms.
Doc Offer() {
  return Doc{.pv = 1,
             .kind = "offer",
             .id = std::string(kID),
             .seq = 1,
             .author = "org_a",
             .grantor = "org_a",
             .grantee = "org_b",
             .resources = {.groups = {"web"}},
             .grantee_groups = {std::string(kPartnerPicks)},
             .ports = {{"443", "tcp"}, {"53", "udp"}},
             .not_after = DocTime(kNow + hours(720)),
             .ts = DocTime(kNow)};
}

// The document as Parse leaves it: its kind read from its text.
Parsed P(Doc d, std::string hash) {
  // Read before the next line moves d: in the initializer Doc comes before Kind, so reading d.kind
  // there would see a moved-from string. Body, Env and Raw stay empty, which leaves Next only the
  // record, its kind and the hash to judge by.
  std::optional<GrantDocKind> kind = DocKind(d.kind);
  return Parsed{.Doc = std::move(d), .Kind = kind, .Hash = std::move(hash)};
}

// Builds a later link with the offer's terms untouched, so it passes the terms check unless a case
// edits it. The kind goes in as given, even one that names no document. An empty prev argument
// still sets prev, to an empty string rather than null.
Doc Later(std::string kind, int64_t seq, std::string prev, std::string author) {
  Doc d = Offer();
  d.kind = std::move(kind);
  d.seq = seq;
  d.prev = std::move(prev);
  d.author = std::move(author);
  // Reads d.kind because the parameter was moved from above. An accept has to name a CA, and the
  // other kinds leave ca_sha empty.
  if (d.kind == "accept") d.ca_sha = "ca1";
  return d;
}

// The state text must name a GrantState, since the parsed value is dereferenced unchecked. The
// default last hash is the "h-last" that the table's later documents give as prev, so a case has
// to choose another prev to break the link.
Chain HeldAt(std::string state, int64_t seq, std::string last = "h-last") {
  return Chain{.State = *ParseEnum<GrantState>(state),
               .Seq = seq,
               .LastHash = std::move(last),
               .Offer = Offer()};
}

// Repeats the prefix chainRefusal puts before its text, so the tables list only the part that
// differs.
std::string Refusal(std::string_view text) { return "grants: doc refused: " + std::string(text); }

// The chain rule's table and its limits, with the exact texts peers read.
TEST(Next, TableOfHeldStatesAndDocuments) {
  // Hands f a fresh copy of the offer, which it may edit or replace outright with a Later
  // document, so no case sees another's changes.
  auto with = [](auto f) {
    Doc d = Offer();
    f(d);
    return d;
  };
  // The rows fill these members by position, so a new member belongs at the end. The time limits
  // are probed one second apart, the smallest step DocTime can write: 721 h is taken, 721 h and 1
  // s is refused.
  struct Case {
    std::string name;
    std::optional<Chain> held;
    Doc doc;
    std::string want_state;  // empty: refused with want_err
    int64_t want_seq = 0;
    std::string want_err;
  } cases[] = {
      {"offer starts a chain", std::nullopt, Offer(), "offered", 1},
      {"not_after exactly 721 h out is taken", std::nullopt,
       with([](Doc& d) { d.not_after = DocTime(kNow + hours(721)); }), "offered", 1},
      {"a second more is refused", std::nullopt,
       with([](Doc& d) { d.not_after = DocTime(kNow + hours(721) + seconds(1)); }), "", 0,
       Refusal("not_after is more than 30 d out")},
      {"not_after that isn't a time", std::nullopt, with([](Doc& d) { d.not_after = "soon"; }), "",
       0, Refusal("not_after")},
      {"fractional and offset times are read", std::nullopt,
       with([](Doc& d) { d.not_after = "2026-12-17T11:00:00.5+01:00"; }), "offered", 1},
      {"ends_at that isn't a time", std::nullopt, with([](Doc& d) { d.ends_at = "x"; }), "", 0,
       Refusal("ends_at")},
      {"not_after past ends_at", std::nullopt,
       with([](Doc& d) { d.ends_at = DocTime(kNow + hours(10)); }), "", 0,
       Refusal("not_after is past the grant's end (" + DocTime(kNow + hours(10)) + ")")},
      {"ended grant", std::nullopt, with([](Doc& d) {
         // An end equal to now already counts as ended. not_after moves with it because the
         // baseline's, 720 h out, would lie past this end and give a second ground for refusal.
         d.ends_at = DocTime(kNow);
         d.not_after = DocTime(kNow);
       }),
       "", 0, Refusal("the grant ended at " + DocTime(kNow))},
      {"offer ends_at too far", std::nullopt, with([](Doc& d) {
         // 722 h is beyond the 721 h reach, while not_after at 1 h is within every limit, so
         // ends_at is the only ground for refusal.
         d.ends_at = DocTime(kNow + hours(722));
         d.not_after = DocTime(kNow + hours(1));
       }),
       "", 0, Refusal("ends_at is more than 30 d out")},
      {"unknown id needs an offer", std::nullopt, Later("revoke", 2, "x", "org_a"), "", 0,
       Refusal("an unknown grant id starts with an offer at seq 1")},
      {"offer by the grantee", std::nullopt, with([](Doc& d) { d.author = "org_b"; }), "", 0,
       Refusal("an offer is the grantor's")},
      {"offer to itself", std::nullopt, with([](Doc& d) { d.grantee = "org_a"; }), "", 0,
       Refusal("an offer is the grantor's")},
      {"offer without ports", std::nullopt, with([](Doc& d) { d.ports.clear(); }), "", 0,
       Refusal("an offer names resources, ports and grantee groups")},
      {"offer with NAT", std::nullopt, with([](Doc& d) { d.resources.nat = {"nat_1"}; }), "", 0,
       Refusal(kNATRefusal)},
      {"accept of an offer", HeldAt("offered", 1), Later("accept", 2, "h-last", "org_b"),
       "accepted", 2},
      {"accept with a stale prev", HeldAt("offered", 1), Later("accept", 2, "other", "org_b"), "",
       0, Refusal("prev doesn't match the last doc held (seq 1)")},
      {"accept without CA", HeldAt("offered", 1),
       with([](Doc& d) { d = Later("accept", 2, "h-last", "org_b"), d.ca_sha.clear(); }), "", 0,
       Refusal("an accept is the grantee's, of an offer, naming its CA")},
      {"accept by the grantor", HeldAt("offered", 1), Later("accept", 2, "h-last", "org_a"), "", 0,
       Refusal("an accept is the grantee's, of an offer, naming its CA")},
      {"accept of an accepted grant", HeldAt("accepted", 2), Later("accept", 3, "h-last", "org_b"),
       "", 0, Refusal("an accept is the grantee's, of an offer, naming its CA")},
      {"refresh of an offer", HeldAt("offered", 1), Later("refresh", 2, "h-last", "org_a"), "", 0,
       Refusal("a refresh is the grantor's, of an accepted grant")},
      {"refresh of an accepted grant", HeldAt("accepted", 2),
       Later("refresh", 3, "h-last", "org_a"), "active", 3},
      {"refresh with ports reordered", HeldAt("active", 3), with([](Doc& d) {
         // The same two ports in the other order are different terms, because Terms is compared as
         // text and keeps the list's order.
         d = Later("refresh", 4, "h-last", "org_a");
         std::swap(d.ports[0], d.ports[1]);
       }),
       "", 0, Refusal("a later doc can't change the offer's terms")},
      {"re-sent offer", HeldAt("active", 3), Offer(), "", 0,
       Refusal("seq 1 isn't higher than the last held (3)")},
      {"second offer kind at a later seq", HeldAt("active", 3),
       Later("offer", 4, "h-last", "org_a"), "", 0, Refusal("kind \"offer\"")},
      // A kind of no document is refused where the chain's own checks
      // leave it, naming the text as sent.
      {"unknown kind at a later seq", HeldAt("active", 3), Later("renew", 4, "h-last", "org_a"), "",
       0, Refusal("kind \"renew\"")},
      {"a kind's text in another case", HeldAt("accepted", 2),
       Later("Refresh", 3, "h-last", "org_a"), "", 0, Refusal("kind \"Refresh\"")},
      {"unknown kind on an unknown id", std::nullopt, with([](Doc& d) { d.kind = "Offer"; }), "", 0,
       Refusal("an unknown grant id starts with an offer at seq 1")},
      {"revoke at a lower seq", HeldAt("active", 5), Later("revoke", 3, "anything", "org_b"),
       "revoked", 6},
      {"revoke at a higher seq", HeldAt("active", 5), Later("revoke", 9, "anything", "org_a"),
       "revoked", 9},
      {"revoke by a third org", HeldAt("active", 5), Later("revoke", 6, "", "org_c"), "", 0,
       Refusal("a revoke is the grantor's or the grantee's")},
      {"revoke of an expired copy", HeldAt("expired", 5), Later("revoke", 6, "", "org_a"),
       "revoked", 6},
      {"anything after a revoke", HeldAt("revoked", 6), Later("revoke", 7, "", "org_b"), "", 0,
       Refusal(fmt::format("grant {} was revoked: a revoked grant id is terminal", kID))},
  };
  for (const Case& c : cases) {
    // "h-new" differs from the held "h-last", so the LastHash check below shows that the new chain
    // took this document's hash and didn't keep the old one.
    Result<Chain> got = Next(c.held, P(c.doc, "h-new"), kNow);
    if (c.want_state.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.want_err) << c.name;
      // The text alone wouldn't show that the error wraps kErrDocRefused, which is what callers
      // can test for without reading the text.
      EXPECT_TRUE(Is(got.error(), kErrDocRefused)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(Text(got->State), c.want_state) << c.name;
    // For a revoke this may differ from the document's own seq, since the chain must still move
    // up: with 5 held, a revoke at 3 gives 6, and one at 9 gives 9.
    EXPECT_EQ(got->Seq, c.want_seq) << c.name;
    EXPECT_EQ(got->LastHash, "h-new") << c.name;
  }
}

// A revoke keeps the offer's terms (an ends_at of its own changes them), but
// the not_after and ends_at limits don't apply to it.
TEST(Next, RevokeIgnoresTheTimeLimits) {
  Chain held = HeldAt("active", 5);
  // The grant ended an hour before now, which would refuse any document the time limits apply to.
  held.Offer.ends_at = DocTime(kNow - hours(1));
  Doc d = Later("revoke", 6, "", "org_a");
  d.ends_at = held.Offer.ends_at;
  // 9000 h is past both the 721 h reach and the grant's end, so the revoke passes only if neither
  // limit is applied to it.
  d.not_after = DocTime(kNow + hours(9000));
  Result<Chain> got = Next(held, P(d, "h"), kNow);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->State, GrantState::kRevoked);
}

TEST(Terms, ComparedAsBytesWithEmptyMembersLeftOut) {
  // The exact text is pinned, member order included: devices, nat and End are empty here and leave
  // no trace. A change in how it is written would make equal terms compare as different.
  EXPECT_EQ(Terms(Offer()),
            R"({"G":"org_a","E":"org_b","R":{"groups":["web"]},"GG":["korvel:partner-picks"],)"
            R"("P":[{"port":"443","proto":"tcp"},{"port":"53","proto":"udp"}]})");
  Doc d = Offer();
  d.ends_at = "2026-12-20T00:00:00Z";
  EXPECT_NE(Terms(d).find(R"("End":"2026-12-20T00:00:00Z")"), std::string::npos);
  // The end on 20 December comes before the 720 h limit, which falls on 15 January, so the end
  // wins. Without an ends_at, the next check gets the limit back unchanged.
  EXPECT_EQ(CapNotAfter(d, kNow + hours(720)), ParseRFC3339("2026-12-20T00:00:00Z").value());
  EXPECT_EQ(CapNotAfter(Offer(), kNow + hours(720)), kNow + hours(720));
}

// Signs with one key made from a constant seed. Which key it is doesn't matter to Parse, which
// checks form only, but the envelope has to be well formed to get as far as the body.
std::string Seal(std::string_view purpose, std::string body) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 7;
  protocol::Ed25519Signer s(protocol::Ed25519KeyFromSeed(seed));
  return protocol::Seal(s, purpose, body, false).value().Marshal();
}

TEST(Parse, FormChecksInOrder) {
  // Marshals an edited offer, so each body is valid JSON and a refusal comes from the edited
  // member or the envelope. The 70000-character URL alone exceeds the 65536-byte limit.
  auto body = [](auto f) {
    Doc d = Offer();
    f(d);
    return json::Marshal(d);
  };
  struct Case {
    std::string name, envelope, want;  // want empty: parses
  } cases[] = {
      {"a grant", Seal("grant", body([](Doc&) {})), ""},
      {"purpose doc", Seal("doc", body([](Doc&) {})), "grants: not a grant envelope"},
      {"over 64 KiB", Seal("grant", body([](Doc& d) { d.urls = {std::string(70000, 'u')}; })),
       "grants: not a grant envelope"},
      {"pv 2", Seal("grant", body([](Doc& d) { d.pv = 2; })), "grants: pv"},
      {"lower-case id",
       Seal("grant", body([](Doc& d) { d.id = "grt_01hzx3k8q9w2v4t6y8b0c2d4e6"; })),
       "grants: id isn't a grant id (grt_ and 26 base32 characters)"},
      {"25 characters", Seal("grant", body([](Doc& d) { d.id.pop_back(); })),
       "grants: id isn't a grant id (grt_ and 26 base32 characters)"},
      {"an I", Seal("grant", body([](Doc& d) { d.id.back() = 'I'; })),
       "grants: id isn't a grant id (grt_ and 26 base32 characters)"},
      {"a U", Seal("grant", body([](Doc& d) { d.id.back() = 'U'; })),
       "grants: id isn't a grant id (grt_ and 26 base32 characters)"},
  };
  for (const Case& c : cases) {
    Result<Parsed> got = Parse(c.envelope);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      // Equality after the round trip also covers the members left out when empty: they must
      // decode to the same empty values the offer started with.
      EXPECT_EQ(got->Doc, Offer());
      EXPECT_EQ(AsText(got->Raw), c.envelope);
      // The hash covers the body, not the whole envelope, and it is what the next document must
      // carry as prev.
      EXPECT_EQ(got->Hash, protocol::BodyHash(got->Body));
      EXPECT_EQ(got->Hash.size(), 43u);
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

TEST(ParseTTL, DaysDurationsAndBounds) {
  // Shared by the values that parse but lie out of bounds. Text that isn't a duration gets the
  // other message. Both ends are included: 30d is 720 h and passes, 31d is 744 h and doesn't.
  const std::string range =
      ": a grant's end is from 1 h to 30 d out (decision 71); leave --ttl out for a grant that "
      "runs until revoked";
  struct Case {
    std::string in;
    Duration want;
    std::string err;
  } cases[] = {
      {"", Duration{0}, ""},
      {"1h", hours(1), ""},
      {"720h", hours(720), ""},
      {"30d", hours(720), ""},
      {"14d", hours(336), ""},
      {"59m", {}, "--ttl \"59m\"" + range},
      {"0d", {}, "--ttl \"0d\"" + range},
      {"31d", {}, "--ttl \"31d\"" + range},
      {"soon", {}, "--ttl \"soon\" isn't a duration (e.g. 336h or 14d)"},
      {"xd", {}, "--ttl \"xd\" isn't a duration (e.g. 336h or 14d)"},
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseTTL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      // Zero comes only from the empty text, meaning no end was asked for; "0d" is also zero but
      // is refused as out of range.
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

TEST(Texts, HeldSeqReasonModeAndDelivery) {
  EXPECT_EQ(HeldSeqOf(Refusal("prev doesn't match the last doc held (seq 42)")), 42);
  // The peer's text arrives wrapped in this side's own prefixes, so the sequence has to be found
  // inside the text, not only at its start.
  EXPECT_EQ(HeldSeqOf("grants: doc refused: the peer refused: " +
                      Refusal("prev doesn't match the last doc held (seq 2)")),
            2);
  EXPECT_EQ(HeldSeqOf(Refusal("prev doesn't match the last doc held")), 0);

  // Only the words meant for a person remain once the nested prefixes are gone; a text without
  // them passes through whole.
  EXPECT_EQ(intakeReason("grants: doc refused: the peer refused: grants: refused by the grantee's "
                         "intake: b doesn't accept offers from you; ask them to add you"),
            "b doesn't accept offers from you; ask them to add you");
  EXPECT_EQ(intakeReason("something else"), "something else");

  EXPECT_EQ(IntakeMode({}), "allowed");
  EXPECT_EQ(IntakeMode({{"grant_intake", R"("anyone")"}}), "anyone");
  EXPECT_EQ(IntakeMode({{"grant_intake", R"("off")"}}), "off");
  // With no setting the mode is "allowed", but a setting that is present and unreadable, whether
  // an unknown word or not a string, closes intake instead of falling back to that default.
  EXPECT_EQ(IntakeMode({{"grant_intake", R"("everyone")"}}), "off");
  EXPECT_EQ(IntakeMode({{"grant_intake", "true"}}), "off");

  EXPECT_EQ(deliveryOf(Sent{.err = Ok()}), "delivered");
  // The send failed, yet the peer's answer shows that it already holds this sequence or a later
  // one, so sending again would gain nothing.
  EXPECT_EQ(deliveryOf(Sent{.answer = FedResp{.error = Refusal("seq 1 isn't higher than the last "
                                                               "held (3)")},
                            .err = Fail("x")}),
            "delivered");
  // No answer came back, so the document stays pending; an answer with any other refusal, as in
  // the next check, is kept with its text.
  EXPECT_EQ(deliveryOf(Sent{.err = Fail("connection refused")}), "pending");
  EXPECT_EQ(deliveryOf(Sent{.answer = FedResp{.error = "no"}, .err = Fail("x")}), "refused: no");
}

// Ten new offers per pair per rolling hour; a pair whose hour is over is
// dropped when the limiter is used again.
TEST(IntakeRate, TenAnHourPerPairAndStalePairsDropped) {
  intakeRate r;
  // Takes the ten slots one second apart, from 0 s to 9 s, so that they also expire one at a time.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(r.take(ParsedOrg("org_b"), "org_a", kNow + seconds(i)));
  EXPECT_FALSE(r.take(ParsedOrg("org_b"), "org_a", kNow + seconds(30)));
  EXPECT_TRUE(r.take(ParsedOrg("org_b"), "org_c", kNow + seconds(30))) << "another pair";
  // A slot exactly one hour old no longer counts. The refused try at 30 s used none: had it done
  // so, it and the slots from 1 s to 9 s would still make ten.
  EXPECT_TRUE(r.take(ParsedOrg("org_b"), "org_a", kNow + hours(1))) << "the first slot freed";
  // The slot from 1 s is 59 min 59.5 s old and still counts, so those from 1 s to 9 s and the one
  // just taken fill the hour.
  EXPECT_FALSE(
      r.take(ParsedOrg("org_b"), "org_a", kNow + hours(1) + std::chrono::milliseconds(500)));
  EXPECT_EQ(r.pairs(), 2u);
  // By 3 h both earlier pairs have only slots over an hour old, so this call drops them and leaves
  // its own pair alone in the map.
  EXPECT_TRUE(r.take(ParsedOrg("org_x"), "org_y", kNow + hours(3)));
  EXPECT_EQ(r.pairs(), 1u);
}

// Re-signed unless the newest document is a young offer or refresh that
// carries the current endpoints, names and zone.
TEST(RefreshDue, ThresholdKindAndExtras) {
  const std::vector<Endpoint> eps{{.kind = "fedlighthouse", .vpn_addr = "fd00::1"}};
  const std::vector<Name> names{{.label = "api", .aaaa = {"fd00::2"}, .state = "public"}};
  // Only last_doc is filled in, so refreshDue has to take the kind, time, endpoints, names and
  // zone from the sealed document rather than from the row's other columns.
  auto row = [&](std::string kind, Time ts) {
    Doc d = Offer();
    d.kind = std::move(kind);
    d.ts = DocTime(ts);
    d.endpoints = eps;
    d.names = names;
    d.grantor_zone = "a.z";
    store::db::Grant g;
    g.last_doc = ToBytes(Seal("grant", json::Marshal(d)));
    return g;
  };
  // One minute short of the 20 h at which a document is due again; exactly 20 h, checked below, is
  // already due.
  const Time young = kNow - hours(19) - std::chrono::minutes(59);
  EXPECT_FALSE(refreshDue(kNow, eps, names, row("refresh", young), "a.z"));
  // A timestamp an hour ahead of now counts as young, so a peer clock or local clock that differs
  // doesn't by itself force a new signature.
  EXPECT_FALSE(refreshDue(kNow, eps, names, row("offer", kNow + hours(1)), "a.z"));
  EXPECT_TRUE(refreshDue(kNow, eps, names, row("refresh", kNow - hours(20)), "a.z"));
  // An accept is due whatever its age, here zero, even though it carries matching endpoints, names
  // and zone.
  EXPECT_TRUE(refreshDue(kNow, eps, names, row("accept", kNow), "a.z"));
  EXPECT_TRUE(refreshDue(kNow, {}, names, row("refresh", young), "a.z")) << "endpoints changed";
  EXPECT_TRUE(refreshDue(kNow, eps, {}, row("refresh", young), "a.z")) << "names changed";
  EXPECT_TRUE(refreshDue(kNow, eps, names, row("refresh", young), "b.z")) << "zone changed";
  EXPECT_TRUE(refreshDue(kNow, eps, names, store::db::Grant{}, "a.z")) << "no document";
}

}  // namespace doc_test
}  // namespace korvel::grants
