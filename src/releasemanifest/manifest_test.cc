/*
 * Tests manifest checking from signature to counter rules. The fixture's store supplies signing
 * keys and a matching trust file for the Verify tests, while the two table tests call WellFormed
 * and CheckMarks directly and need no signature. Most refusals are compared by their full text, so
 * rewording an error in the code under test breaks these tests.
 */
#include "releasemanifest/manifest.h"

#include <gtest/gtest.h>

#include "releasemanifest/test_store.h"

namespace korvel::releasemanifest {
namespace {

using testing::Digest;
using testing::EdgeManifest;
using testing::SigHex;

// The leading :: is needed because plain testing names this project's helper namespace here.
// GoogleTest builds a new fixture for each test, so no test sees another's store.
class Manifests : public ::testing::Test {
 protected:
  testing::Store store;
};

TEST_F(Manifests, VerifyRolesAndSize) {
  std::string m = EdgeManifest("1.2.3", 4, 'a');
  // Both signatures cover the exact text of m, so the same string has to be passed to Verify
  // unchanged.
  std::string rel = SigHex(store.release, m), can = SigHex(store.canary, m);
  Result<VerifyResult> r = Verify(m, rel, can, &store.trust, kKindEdge, true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->role, ReleaseKeyRole::kRelease);  // the release signature wins
  // With no matching release signature the canary one decides; the same input is refused below
  // once accept_canary is false.
  Result<VerifyResult> c = Verify(m, "", can, &store.trust, kKindEdge, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->role, ReleaseKeyRole::kCanary);
  EXPECT_TRUE(Is(Verify(m, "", can, &store.trust, kKindEdge, false).error(), ErrNoAcceptedKey));
  // A good release signature does not help when there is no trust file to hold a key.
  EXPECT_TRUE(Is(Verify(m, rel, "", nullptr, kKindEdge, false).error(), ErrNoAcceptedKey));
  // A canary key's signature in the release file is no release signature.
  EXPECT_TRUE(Is(Verify(m, can, "", &store.trust, kKindEdge, false).error(), ErrNoAcceptedKey));

  // Exactly the limit is checked (here: refused as not JSON after a good
  // signature); one byte more is refused before any signature.
  std::string at(kMaxJsonBytes, ' ');
  Result<VerifyResult> limit =
      Verify(at, SigHex(store.release, at), "", &store.trust, kKindEdge, false);
  ASSERT_FALSE(limit);
  // Only the start is compared, as the rest of the text is the JSON reader's own wording.
  EXPECT_TRUE(limit.error().text().starts_with("releasemanifest: manifest malformed: parse: "))
      << limit.error().text();
  std::string over(kMaxJsonBytes + 1, ' ');
  EXPECT_EQ(Verify(over, "", "", &store.trust, kKindEdge, false).error().text(),
            "releasemanifest: manifest malformed: 1048577 bytes (at most 1048576)");

  // Signature and form are good here, so the wanted kind is the one thing left to refuse.
  Result<VerifyResult> kind = Verify(m, rel, "", &store.trust, kKindAgent, false);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().text(),
            "releasemanifest: manifest kind does not match: manifest kind \"korvel-edge\", wanted "
            "\"korvel-agent\"");
}

TEST_F(Manifests, SignatureForms) {
  std::string m = EdgeManifest("1.2.3", 4, 'a');
  Bytes raw = *store.release.SignEd25519(AsBytes(m));
  // One signature in four forms: raw, hex, standard base64 and base64url. The newline after the
  // hex makes 129 characters, which must be trimmed to 128 before the length test can match.
  std::string forms[] = {std::string(AsText(raw)), HexEncode(raw) + "\n", StdB64Encode(raw),
                         B64UrlEncode(raw)};
  for (const std::string& f : forms)
    EXPECT_TRUE(Verify(m, f, "", &store.trust, kKindEdge, false)) << f;
  // 63 bytes miss the raw length, and read as base64 text they could give at most 47 bytes, so no
  // form fits.
  std::string short_sig(AsText(raw).substr(0, 63));
  EXPECT_TRUE(
      Is(Verify(m, short_sig, "", &store.trust, kKindEdge, false).error(), ErrNoAcceptedKey));
}

TEST(WellFormedTest, Table) {
  struct Case {
    // want holds the complete error text, prefix included.
    std::string name, json, want;  // want empty: accepted
  };
  std::string d = Digest('a');
  // The refused cases each aim at one rule. Without a counter the field keeps its default 0, below
  // the minimum of 1. The 64 letters A have the right length and fail on case alone. The agent
  // cases show that "anything" will do as a version for that kind, but that files are required.
  std::vector<Case> cases = {
      {"edge ok", EdgeManifest("1.2.3", 1, 'a'), ""},
      {"no counter", R"({"kind":"korvel-edge","version":"1.2.3"})",
       "releasemanifest: manifest malformed: version, kind and counter >= 1 are required"},
      {"edge second image",
       R"({"kind":"korvel-edge","version":"1.2.3","counter":1,"images":{"korvel-edge":")" + d +
           R"(","x":")" + d + R"("}})",
       "releasemanifest: manifest malformed: an edge manifest lists exactly "
       "images[\"korvel-edge\"] = sha256:<64 hex>"},
      {"edge upper digest",
       R"({"kind":"korvel-edge","version":"1.2.3","counter":1,"images":{"korvel-edge":"sha256:)" +
           std::string(64, 'A') + R"("}})",
       "releasemanifest: manifest malformed: an edge manifest lists exactly "
       "images[\"korvel-edge\"] = sha256:<64 hex>"},
      {"edge files",
       R"({"kind":"korvel-edge","version":"1.2.3","counter":1,"files":{"a":{}},"images":{"korvel-edge":")" +
           d + R"("}})",
       "releasemanifest: manifest malformed: an edge manifest carries no files"},
      {"edge version", EdgeManifest("1.2", 1, 'a'),
       "releasemanifest: manifest malformed: version \"1.2\""},
      {"own rollback", EdgeManifest("1.2.3", 1, 'a', "1.2.3"),
       "releasemanifest: manifest malformed: rollback_of names the manifest's own version "
       "\"1.2.3\""},
      {"agent no files", R"({"kind":"korvel-agent","version":"anything","counter":1})",
       "releasemanifest: manifest malformed: no files"},
      {"agent files",
       R"({"kind":"korvel-agent","version":"anything","counter":1,"files":{"w":{}}})", ""},
  };
  for (const Case& c : cases) {
    Manifest m;
    // Parsing must succeed first, so that a refusal is known to come from WellFormed.
    ASSERT_TRUE(json::Unmarshal(c.json, &m)) << c.name;
    Status st = WellFormed(m);
    // An accepted manifest turns into empty text, which lets one comparison serve both outcomes.
    EXPECT_EQ(st ? std::string() : st.error().text(), c.want) << c.name;
  }
}

TEST(CheckMarksTest, Table) {
  // Digest x was followed by y at counter 6, so x is superseded and y is not. CheckMarks compares
  // digests as plain text and does not check their form.
  std::vector<Mark> marks = {{5, "1.0.5", Digest('x'), "done"}, {6, "1.0.6", Digest('y'), "done"}};
  // Builds the manifest in memory, past the parser and WellFormed, with just the fields CheckMarks
  // reads.
  auto man = [](int64_t counter, std::string v, char d, std::string rb = "") {
    Manifest m{.version = v, .kind = "korvel-edge", .counter = counter, .rollback_of = rb};
    m.images["korvel-edge"] = Digest(d);
    return m;
  };
  Result<bool> sup = CheckMarks(man(7, "1.0.7", 'x'), marks);
  ASSERT_FALSE(sup);
  EXPECT_EQ(sup.error().text(),
            "releasemanifest: digest was superseded and the manifest is not a rollback_of: " +
                Digest('x') + " was superseded at counter 6");
  // The same manifest as above, now naming a rollback, is accepted and reported as one.
  EXPECT_EQ(*CheckMarks(man(7, "1.0.7", 'x', "1.0.6"), marks), true);
  // Counter, version and digest all equal the second mark: a repeat, not a rollback.
  EXPECT_EQ(*CheckMarks(man(6, "1.0.6", 'y'), marks), false);
  // Same counter and version, but another digest, so the counter counts as reused.
  EXPECT_EQ(CheckMarks(man(6, "1.0.6", 'z'), marks).error().text(),
            "releasemanifest: manifest below the counter floor, or reuses a counter: counter 6 is "
            "already recorded "
            "for 1.0.6 (" +
                Digest('y') + ")");
  // Counter 4 is in no mark, so the reuse rule does not apply; it fails against the highest
  // counter, 6.
  EXPECT_EQ(CheckMarks(man(4, "1.0.4", 'x'), marks).error().text(),
            "releasemanifest: manifest below the counter floor, or reuses a counter: counter 4 is "
            "below the last "
            "attempt's 6");
  EXPECT_EQ(*CheckMarks(man(1, "1.0.1", 'q', "1.0.0"), {}),
            false);  // never superseded: no rollback
  EXPECT_EQ(CheckFloor(man(2, "1.0.2", 'q'), 3).error().text(),
            "releasemanifest: manifest below the counter floor, or reuses a counter: counter 2 < "
            "floor 3");
}

}  // namespace
}  // namespace korvel::releasemanifest
