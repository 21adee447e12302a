/*
 * Checks ladder parsing, ring lookups, version ordering, the signature, floor and expiry rules of
 * both documents, and how a fetch treats absent pairs. Two builders write the ladder text, so a
 * case names the dates or versions it cares about and takes defaults for the rest. The parsing and
 * lookup tests feed that text in unsigned; the signature test signs it under a domain prefix. The
 * fetch test changes the store between calls, so its steps depend on their order.
 */
#include "releasemanifest/rings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "releasemanifest/fetcher.h"
#include "releasemanifest/test_store.h"

namespace korvel::releasemanifest {
namespace {

using testing::SigHex;

// Doubled braces are fmt's escape for literal ones; the late date is fixed at 20 January.
std::string Release(std::string_view comp, std::string_view v,
                    std::string_view canary = "2027-01-01T00:00:00Z",
                    std::string_view early = "2027-01-02T00:00:00Z",
                    std::string_view main = "2027-01-03T00:00:00Z") {
  return fmt::format(
      R"({{"component":"{}","version":"{}","manifest_url":"https://get.example/m","security":false,)"
      R"("rings":{{"canary":"{}","early":"{}","main":"{}","late":"2027-01-20T00:00:00Z"}}}})",
      comp, v, canary, early, main);
}

// beta is the inside of the array, with its commas but no brackets; left empty, the member is
// absent from the text rather than an empty array. The default version 2 is what the signature
// test sets its floors against.
std::string LadderJson(const std::vector<std::string>& releases, std::string_view beta = "",
                       std::string_view issued = "2027-01-01T00:00:00Z",
                       std::string_view expires = "2027-02-01T00:00:00Z", int version = 2) {
  std::string rel;
  for (size_t i = 0; i < releases.size(); ++i) rel += (i ? "," : "") + releases[i];
  std::string out = fmt::format(
      R"({{"type":"korvel-ladder","spec":1,"version":{},"issued_at":"{}","expires_at":"{}","releases":[{}])",
      version, issued, expires, rel);
  if (!beta.empty()) out += ",\"beta\":[" + std::string(beta) + "]";
  return out + "}";
}

TEST(LadderParse, Table) {
  // 65 distinct versions, 1.0.0 to 1.0.64, are one over kMaxLadderReleases; the first 64 sit
  // exactly on it.
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back(Release("agent", "1.0." + std::to_string(i)));
  std::vector<std::string> sixty_four(many.begin(), many.begin() + 64);
  const std::string p = "ladder.json: malformed: ";
  struct Case {
    std::string name, json, want;
  };
  std::string beta_a = R"({"component":"agent","version":"2.0.0","manifest_url":"https://x/m"})";
  std::string beta_d =
      R"({"component":"dadaze","version":"2.0.0-korvel.1","manifest_url":"https://x/m"})";
  // An empty want means the text parses. Canary may equal early, but one second past it fails. The
  // same version may appear under two components. +00:00 names the same instant as Z and is still
  // refused. From 1 January to 2 April 2027 is 31 + 28 + 31 + 1 = 91 days, one over the limit.
  std::vector<Case> cases = {
      {"64", LadderJson(sixty_four), ""},
      {"65", LadderJson(many), p + "65 releases (at most 64)"},
      {"twice", LadderJson({Release("agent", "1.0.0"), Release("agent", "1.0.0")}),
       p + "releases[1]: agent 1.0.0 listed twice"},
      {"both components", LadderJson({Release("agent", "1.0.0"), Release("dadaze", "1.0.0")}), ""},
      {"early equal", LadderJson({Release("agent", "1.0.0", "2027-01-02T00:00:00Z")}), ""},
      {"early before canary", LadderJson({Release("agent", "1.0.0", "2027-01-02T00:00:01Z")}),
       p + "releases[0]: rings.early is before rings.canary"},
      {"offset", LadderJson({}, "", "2027-01-01T00:00:00+00:00"), p + "issued_at/expires_at"},
      {"ring offset", LadderJson({Release("agent", "1.0.0", "2027-01-01T00:00:00+00:00")}),
       p + "releases[0]: rings.canary: \"2027-01-01T00:00:00+00:00\" is not UTC (Z)"},
      {"two betas", LadderJson({}, beta_a + "," + beta_a), p + "beta[1]: a second beta for agent"},
      {"betas", LadderJson({}, beta_a + "," + beta_d), ""},
      {"too long", LadderJson({}, "", "2027-01-01T00:00:00Z", "2027-04-02T00:00:00Z"),
       "ladder.json: lives longer than 90 days"},
      {"unknown", R"({"type":"korvel-ladder","x":1})", p + "json: unknown field \"x\""},
  };
  for (const Case& c : cases) {
    Result<Ladder> l = parseLadder(c.json);
    EXPECT_EQ(l ? std::string() : l.error().text(), c.want) << c.name;
  }
}

TEST(LadderLookups, ReachedAndVersionLess) {
  // Compared as text 1.2.9 would beat 1.2.10, so the main lookup below passes only with numeric
  // ordering.
  Result<Ladder> parsed =
      parseLadder(LadderJson({Release("agent", "1.2.9"), Release("agent", "1.2.10"),
                              Release("agent", "1.3.0", "2027-01-01T00:00:00Z",
                                      "2027-01-02T00:00:00Z", "2027-01-10T00:00:00Z"),
                              Release("dadaze", "1.4.2"), Release("dadaze", "1.4.2-korvel.0")}));
  ASSERT_TRUE(parsed) << parsed.error().text();
  const Ladder& l = *parsed;
  Time t = *ParseRFC3339("2027-01-05T00:00:00Z");
  EXPECT_EQ(l.Reached("agent", "main", t)->version, "1.2.10");  // 1.3.0 is past early, not main yet
  EXPECT_EQ(l.Reached("agent", "early", t)->version, "1.3.0");
  // A -korvel suffix ranks above the bare version, unlike a semver pre-release.
  EXPECT_EQ(l.Reached("dadaze", "main", t)->version, "1.4.2-korvel.0");
  // default is no ring name, so At gives no date and no release counts as reached.
  EXPECT_FALSE(l.Reached("agent", "default", t));
  EXPECT_TRUE(VersionLess("v1.2.3", "1.2.4"));
  // Read as numbers these two would be equal; the leading zero puts the first off the pattern, so
  // it sorts first.
  EXPECT_TRUE(VersionLess("01.2.3", "1.2.3"));
  EXPECT_FALSE(VersionLess("1.2.3", "v1.2.3"));
  EXPECT_FALSE(VersionLess("x", "y"));
  EXPECT_TRUE(VersionLess("1.4.2", "1.4.2-korvel.0"));
}

TEST(RingsSignatures, Verify) {
  testing::Store store;
  Time now = *ParseRFC3339("2027-01-10T00:00:00Z");
  // The +00:00 offset that a ladder refuses is accepted here, and the blank org is there for
  // NonEmpty to drop.
  std::string rings =
      R"({"type":"korvel-rings","spec":1,"version":3,"issued_at":"2027-01-01T00:00:00+00:00",)"
      R"("expires_at":"2027-02-01T00:00:00Z","canary":{"orgs":["o1"," "],"devices":[]}})";
  std::string sig =
      SigHex(store.release, std::string(kRingsPrefix) + rings);  // the release key, as rings:
  // The floor is inclusive: version 3 passes a mirrored 3 and fails a mirrored 4.
  Result<Rings> r = VerifyRings(rings, sig, &store.trust, 3, now);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(NonEmpty(r->canary.orgs), std::vector<std::string>{"o1"});
  EXPECT_TRUE(Is(VerifyRings(rings, sig, &store.trust, 4, now).error(), ErrRingsBelowMirror));
  EXPECT_TRUE(Is(VerifyRings(rings, sig, &store.trust, 0, now + std::chrono::days(30)).error(),
                 ErrRingsExpired));
  EXPECT_TRUE(SignedRings(rings, sig, &store.trust));  // expired is still read
  // No domain prefix, or the ladder's: no rings signature.
  EXPECT_TRUE(Is(VerifyRings(rings, SigHex(store.release, rings), &store.trust, 0, now).error(),
                 ErrRingsSignature));
  EXPECT_TRUE(Is(VerifyRings(rings, SigHex(store.release, std::string(kLadderPrefix) + rings),
                             &store.trust, 0, now)
                     .error(),
                 ErrRingsSignature));
  // The canary key has no rings role.
  EXPECT_TRUE(Is(VerifyRings(rings, SigHex(store.canary, std::string(kRingsPrefix) + rings),
                             &store.trust, 0, now)
                     .error(),
                 ErrRingsSignature));

  std::string ladder = LadderJson({Release("agent", "1.0.0")});
  std::string lsig = SigHex(store.release, std::string(kLadderPrefix) + ladder);
  EXPECT_TRUE(VerifyLadderAt(ladder, lsig, &store.trust, 2, false, now));
  // This is 11 March, past the ladder's expiry of 1 February. The flag excuses that only for the
  // version already mirrored: 2 against 2 passes, 2 against 1 does not.
  Time later = now + std::chrono::days(60);
  EXPECT_TRUE(
      VerifyLadderAt(ladder, lsig, &store.trust, 2, true, later));  // the mirrored version, lapsed
  EXPECT_TRUE(
      Is(VerifyLadderAt(ladder, lsig, &store.trust, 1, true, later).error(), ErrLadderExpired));
}

TEST(RingsFetch, MissingPairs) {
  testing::Store store;
  Fetcher f{.Store = store.Url()};
  f.Now = [&] { return store.now; };
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  Result<RingsFetched> got = f.FetchRings(ctx, store.RootPub());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->RingsErr);
  EXPECT_TRUE(Is(*got->RingsErr, ErrNotFound));
  EXPECT_FALSE(got->LadderErr);  // no ladder is no error
  // A body without its signature is half a pair and so an error, unlike no ladder at all; the
  // message names the absent .sig.
  store.Put("releases/trust/ladder.json", "{}");
  got = f.FetchRings(ctx, store.RootPub());
  ASSERT_TRUE(got->LadderErr);
  EXPECT_TRUE(
      got->LadderErr->text().starts_with("ladder.json.sig: releasemanifest: fetch: not found"))
      << got->LadderErr->text();
  store.Remove("releases/trust/trust.json.sig");
  EXPECT_FALSE(f.FetchRings(ctx, store.RootPub()));  // only the trust file fails it whole
}

}  // namespace
}  // namespace korvel::releasemanifest
