/*
 * Exercises trust documents from key entries up to whole chains, with real signatures from seeded
 * keys. The fixture builds a document that passes at kNow, and a test changes one thing, seals it
 * and hands it to Evaluate on a state that knows just the anchor's kid. Refusals are compared by
 * their exact text or error value, so the tests also fix the order in which the checks run.
 */
#include "protocol/trust.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "base/json.h"
#include "protocol/errors.h"
#include "protocol/testing/signers.h"

namespace korvel::protocol {
namespace trust_test {

using testing::SeededEd25519;

using std::chrono::seconds;

// The kid is recomputed from the signer's public key, so an entry made here is consistent until a
// test alters it.
TrustKey EntryOf(const Signer& s, Time notAfter = Time{}) {
  PublicKey k = s.Public();
  return TrustKeyOf(k.Alg, k.Raw, notAfter);
}

// The P-256 base point: a valid "es256" key.
Bytes P256Point() {
  return *HexDecode(
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
}

// This is 2027-01-15T08:00:00Z, a whole second, so it survives the RFC 3339 text form unchanged.
const Time kNow = FromUnixSeconds(1'800'000'000);

// Holds the keys and the builders. Tests rely on Doc being acceptable as it stands, so that a
// refusal can come only from the field they changed.
class TrustTest : public ::testing::Test {
 protected:
  // Different seeds give four different keys, the same ones on every run.
  std::shared_ptr<Ed25519Signer> anchor = SeededEd25519(1), next = SeededEd25519(2),
                                 ctl = SeededEd25519(3), other = SeededEd25519(4);

  // Names anchor as its own anchor and starts 60 s before kNow. Epoch and prev are left to the
  // caller because they place the document in a chain.
  TrustDoc Doc(int64_t epoch, std::optional<std::string> prev) const {
    TrustDoc d;
    d.pv = 1;
    d.org = "org_acme";
    d.epoch = epoch;
    d.prev = std::move(prev);
    d.anchor = EntryOf(*anchor);
    d.controller = {"ctl_1", {"https://ctl.example"}, std::nullopt, {EntryOf(*ctl)}};
    d.cas = {{std::string(64, 'a'), "active"}};
    d.not_before = FormatRFC3339(kNow - seconds(60));
    return d;
  }

  static std::string Sealed(const Signer& s, const TrustDoc& d,
                            std::string_view purpose = "trust") {
    Result<Envelope> env = Seal(s, purpose, json::Marshal(d), false);
    // The streamed text is evaluated only when the check fails, so error() isn't called on a good
    // result.
    EXPECT_TRUE(env) << env.error().text();
    return env->Marshal();
  }

  // The org is empty and there is no current document, so the org, epoch and prev checks don't
  // apply to the first Evaluate.
  TrustState Pinned() const { return TrustState{"", anchor->Public().Kid(), std::nullopt, {}}; }
};

// Success gives an empty string, so a document that is wrongly accepted shows up as a text
// mismatch.
std::string ErrText(const Result<TrustEvaluation>& r) { return r ? "" : r.error().text(); }

TEST_F(TrustTest, FirstDocumentFillsTheState) {
  // A first document is taken at any epoch and with any prev.
  std::string raw = Sealed(*anchor, Doc(7, "whatever"));
  // The prev "whatever" is no envelope hash; it passes because prev is compared only when a
  // current document exists.
  Result<TrustEvaluation> r = Pinned().Evaluate(raw, kNow);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->state.org, "org_acme");
  EXPECT_EQ(r->state.pinned_anchor, anchor->Public().Kid());
  EXPECT_EQ(r->state.current_raw, ToBytes(raw));
  ASSERT_TRUE(r->state.current);
  EXPECT_EQ(*r->state.current, r->doc);
  EXPECT_EQ(r->doc.epoch, 7);
}

TEST_F(TrustTest, ChainOfDocuments) {
  std::string first = Sealed(*anchor, Doc(0, std::nullopt));
  // This state is never replaced below, so each case is judged against the same document at epoch
  // 0.
  TrustState s = Pinned().Evaluate(first, kNow)->state;

  struct Case {
    std::string name;
    TrustDoc doc;
    const Error* want;
  };
  // The prev is right, which leaves the epoch as the only cause: 0 is not greater than 0.
  TrustDoc sameEpoch = Doc(0, EnvelopeHash(first));
  TrustDoc noPrev = Doc(1, std::nullopt);
  // One added space gives another hash, though the JSON would read the same.
  TrustDoc wrongPrev = Doc(1, EnvelopeHash(first + " "));
  // Epoch and prev both fit. The refusal comes from the org that the first document wrote into the
  // state.
  TrustDoc otherOrg = Doc(1, EnvelopeHash(first));
  otherOrg.org = "org_other";
  TrustDoc good = Doc(1, EnvelopeHash(first));
  const Case cases[] = {
      {"equal epoch", sameEpoch, &kErrTrustEpoch},
      {"null prev", noPrev, &kErrTrustPrev},
      {"prev of another envelope", wrongPrev, &kErrTrustPrev},
      {"another org", otherOrg, &kErrTrustOtherOrg},
      {"follows", good, nullptr},
  };
  for (const Case& c : cases) {
    Result<TrustEvaluation> r = s.Evaluate(Sealed(*anchor, c.doc), kNow);
    if (c.want) {
      // ASSERT ends the test here, so error() below is never asked of a result that succeeded.
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().SameAs(*c.want)) << c.name << ": " << r.error().text();
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    }
  }
}

TEST_F(TrustTest, PinRefusals) {
  TrustDoc d = Doc(0, std::nullopt);
  // Even a well-signed document is refused when nothing is pinned.
  TrustState empty;
  EXPECT_EQ(ErrText(empty.Evaluate(Sealed(*anchor, d), kNow)),
            "trust: not signed by the pinned anchor");

  // Signed by another key.
  EXPECT_EQ(ErrText(Pinned().Evaluate(Sealed(*other, d), kNow)),
            "trust: not signed by the pinned anchor");

  // The envelope names the pin but the body another anchor: refused before
  // the signature is looked at.
  TrustDoc otherAnchor = d;
  // Only the body changes. The envelope is still signed by the pinned key, so a check of the
  // envelope's kid alone would let this through.
  otherAnchor.anchor = EntryOf(*other);
  EXPECT_EQ(ErrText(Pinned().Evaluate(Sealed(*anchor, otherAnchor), kNow)),
            "trust: not signed by the pinned anchor");

  // A P-256 anchor whose kid is the pin.
  TrustDoc p256 = d;
  p256.anchor = TrustKeyOf("es256", P256Point(), Time{});
  Envelope env = *Seal(*anchor, "trust", json::Marshal(p256), false);
  // With the kid rewritten, envelope, body and pin all agree, and the algorithm check is what
  // refuses. The signature, made by the Ed25519 key, isn't reached.
  env.kid = p256.anchor.kid;
  TrustState pinP256{"", p256.anchor.kid, std::nullopt, {}};
  EXPECT_EQ(ErrText(pinP256.Evaluate(env.Marshal(), kNow)),
            "trust: not signed by the pinned anchor");

  // The anchor's pub does not recompute to its kid.
  TrustDoc badPub = d;
  // The entry keeps the pinned kid but carries another key's bytes. Comparing kid strings would
  // accept it; recomputing the kid doesn't.
  badPub.anchor.pub = EntryOf(*other).pub;
  EXPECT_EQ(ErrText(Pinned().Evaluate(Sealed(*anchor, badPub), kNow)),
            "trust: not signed by the pinned anchor");
}

TEST_F(TrustTest, SignatureAndForm) {
  TrustDoc d = Doc(0, std::nullopt);
  Envelope env = *Seal(*anchor, "trust", json::Marshal(d), false);
  Envelope tampered = env;
  // An 'A' becomes 'B' and anything else becomes 'A', so the character is sure to change while the
  // length stays the same.
  tampered.s[3] = tampered.s[3] == 'A' ? 'B' : 'A';
  EXPECT_EQ(ErrText(Pinned().Evaluate(tampered.Marshal(), kNow)),
            "trust: signature doesn't verify");

  // Refused while parsing, before the pin or the signature is looked at.
  EXPECT_EQ(ErrText(Pinned().Evaluate(Sealed(*anchor, d, "doc"), kNow)),
            "protocol: purpose outside the closed set");

  // The signature is good, but epoch is an integer field and gets a string.
  Envelope badBody = *Seal(*anchor, "trust", std::string_view(R"({"epoch":"x"})"), false);
  Result<TrustEvaluation> r = Pinned().Evaluate(badBody.Marshal(), kNow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrTrustMalformed));
  // Searching backwards from position 0 makes this a prefix test; the text after "json: " is left
  // open.
  EXPECT_EQ(r.error().text().rfind("trust: malformed doc: protocol: not strict JSON: json: ", 0),
            0u)
      << r.error().text();

  // Neither value of a repeated key wins: the whole body is refused.
  Envelope dup = *Seal(*anchor, "trust", std::string_view(R"({"org":"a","org":"b"})"), false);
  EXPECT_EQ(ErrText(Pinned().Evaluate(dup.Marshal(), kNow)),
            "trust: malformed doc: protocol: not strict JSON: duplicate key \"org\"");

  // The envelope itself fails to parse here, so the error passes through as it is and isn't
  // wrapped in kErrTrustMalformed.
  EXPECT_TRUE(Is(Pinned().Evaluate("[]", kNow).error(), kErrNotStrictJSON));
}

TEST_F(TrustTest, NotBefore) {
  TrustDoc at = Doc(0, std::nullopt);
  // A document that starts exactly at now is accepted, since only now < not_before refuses.
  at.not_before = FormatRFC3339(kNow);
  EXPECT_TRUE(Pinned().Evaluate(Sealed(*anchor, at), kNow));
  TrustDoc later = at;
  // One second is the smallest step the written time can show.
  later.not_before = FormatRFC3339(kNow + seconds(1));
  EXPECT_EQ(ErrText(Pinned().Evaluate(Sealed(*anchor, later), kNow)),
            "trust: not_before hasn't passed");
  TrustDoc unreadable = at;
  // A start time that can't be read counts as malformed, not as no limit.
  unreadable.not_before = "yesterday";
  EXPECT_EQ(ErrText(Pinned().Evaluate(Sealed(*anchor, unreadable), kNow)), "trust: malformed doc");

  // The clock is checked before anchor_next.
  TrustDoc both = later;
  // This entry alone would give "trust: malformed doc", so the error below shows which check came
  // first.
  both.anchor_next = TrustKey{"kbad", "ed25519", "AAAA", ""};
  EXPECT_EQ(ErrText(Pinned().Evaluate(Sealed(*anchor, both), kNow)),
            "trust: not_before hasn't passed");
}

TEST_F(TrustTest, AnchorNextMovesThePin) {
  TrustDoc d = Doc(0, std::nullopt);
  d.anchor_next = EntryOf(*next);
  std::string raw = Sealed(*anchor, d);
  TrustState start = Pinned();
  Result<TrustEvaluation> r = start.Evaluate(raw, kNow);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->state.pinned_anchor, next->Public().Kid());
  // Evaluate left its own state alone; the pin moves only in the returned one.
  EXPECT_EQ(start.pinned_anchor, anchor->Public().Kid());

  // The next document must be signed by, and name, the new anchor.
  TrustDoc d2 = Doc(1, EnvelopeHash(raw));
  // Epoch and prev are right for the chain, so it is the old anchor that gets this refused.
  EXPECT_EQ(ErrText(r->state.Evaluate(Sealed(*anchor, d2), kNow)),
            "trust: not signed by the pinned anchor");
  d2.anchor = EntryOf(*next);
  EXPECT_TRUE(r->state.Evaluate(Sealed(*next, d2), kNow));

  // An unusable or non-Ed25519 anchor_next refuses the document.
  for (const TrustKey& bad : {TrustKey{next->Public().Kid(), "ed25519", "AA=", ""},
                              TrustKeyOf("es256", P256Point(), Time{})}) {
    // The first entry fails on its padded pub. The second is a usable key of an algorithm that
    // anchors may not have. Both end in the same error.
    TrustDoc m = Doc(0, std::nullopt);
    m.anchor_next = bad;
    EXPECT_EQ(ErrText(start.Evaluate(Sealed(*anchor, m), kNow)), "trust: malformed doc");
  }
}

TEST_F(TrustTest, EmptyOrgAcceptsAnyOrg) {
  TrustDoc d = Doc(0, std::nullopt);
  d.org = "org_zeta";
  // The pinned state has no org yet, so the check is skipped and the document's org is taken over.
  Result<TrustEvaluation> r = Pinned().Evaluate(Sealed(*anchor, d), kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state.org, "org_zeta");
}

TEST_F(TrustTest, ControllerKey) {
  Time end = kNow + seconds(10);
  TrustDoc d = Doc(0, std::nullopt);
  // The first entry ends at kNow + 10 s; the second has no end and so doesn't expire.
  d.controller.keys = {EntryOf(*ctl, end), EntryOf(*other)};
  std::string kid = ctl->Public().Kid();
  // At the end itself the key still works; one second later it is refused.
  EXPECT_EQ(*d.ControllerKey(kid, end), ctl->Public());
  EXPECT_TRUE(d.ControllerKey(kid, end + seconds(1)).error().SameAs(kErrUnauthenticated));
  // An unknown kid gives the same error as an expired key, so the caller can't tell the two apart.
  EXPECT_TRUE(d.ControllerKey("knope", kNow).error().SameAs(kErrUnauthenticated));
  EXPECT_EQ(*d.ControllerKey(other->Public().Kid(), kNow), other->Public());

  // The first entry with the kid decides; an unreadable end refuses it.
  TrustKey unreadable = EntryOf(*ctl);
  unreadable.not_after = "soon";
  // A good entry with the same kid follows, yet the lookup must not go on to it.
  d.controller.keys = {unreadable, EntryOf(*ctl)};
  EXPECT_TRUE(d.ControllerKey(kid, kNow).error().SameAs(kErrUnauthenticated));
}

TEST(TrustKey, Checks) {
  std::shared_ptr<Ed25519Signer> k = SeededEd25519(9);
  TrustKey good = EntryOf(*k);
  EXPECT_EQ(*good.PublicKey(), k->Public());

  TrustKey padded = good;
  // Strict base64url takes no padding, so the decode fails before the kid is compared.
  padded.pub += "=";
  EXPECT_TRUE(padded.PublicKey().error().SameAs(kErrInvalidPublicKey));

  TrustKey wrongKid = good;
  wrongKid.kid = SeededEd25519(8)->Public().Kid();
  Result<PublicKey> r = wrongKid.PublicKey();
  // This error wraps kErrInvalidPublicKey to name the kid, hence Is and not SameAs as above.
  EXPECT_TRUE(Is(r.error(), kErrInvalidPublicKey));
  EXPECT_EQ(r.error().text(),
            "protocol: invalid public key: key doesn't recompute to kid " + wrongKid.kid);

  TrustKey badAlg = good;
  // A failed Validate and a kid mismatch share one branch in PublicKey, so a misspelt alg gets the
  // same text.
  badAlg.alg = "ES256";
  EXPECT_EQ(badAlg.PublicKey().error().text(),
            "protocol: invalid public key: key doesn't recompute to kid " + good.kid);
}

TEST(TrustKey, OfWritesNotAfterInWholeSeconds) {
  Bytes raw(32, 0);
  // The zero Time leaves not_after empty, and kJsonOmitEmpty then drops it from the JSON.
  EXPECT_EQ(json::Marshal(TrustKeyOf("ed25519", raw, Time{})),
            R"({"kid":"kramqagypmjjgrs7xiqy3klfzsl","alg":"ed25519","pub":")" + B64UrlEncode(raw) +
                R"("})");
  // The 654,321 microseconds are cut off, not rounded up to 08:00:01.
  TrustKey k = TrustKeyOf("ed25519", raw, FromUnixMicro(1'800'000'000'654'321));
  EXPECT_EQ(k.not_after, "2027-01-15T08:00:00Z");
}

TEST(TrustDoc, CASets) {
  TrustDoc d;
  EXPECT_TRUE(d.OwnCAs().empty());
  // "aa" occurs twice and ends up in the set once. The state isn't looked at, so the retired "bb"
  // is still included.
  d.cas = {{"aa", "active"}, {"bb", "retired"}, {"aa", "staged"}};
  d.admitted_unregistered = {{"cc", "active"}};
  EXPECT_EQ(d.OwnCAs(), (std::set<std::string>{"aa", "bb"}));
  EXPECT_EQ(d.Unregistered(), (std::set<std::string>{"cc"}));
}

TEST_F(TrustTest, StateRoundTripsThroughJson) {
  std::string raw = Sealed(*anchor, Doc(3, std::nullopt));
  TrustState s = Pinned().Evaluate(raw, kNow)->state;
  std::string j = json::Marshal(s);
  TrustState back;
  ASSERT_TRUE(json::Unmarshal(j, &back));
  // These bytes must come back exactly, because the next document's prev is compared with their
  // hash.
  EXPECT_EQ(back.current_raw, s.current_raw);
  EXPECT_EQ(back.current, s.current);
  EXPECT_EQ(json::Marshal(TrustState{"o", "k", std::nullopt, {}}),
            R"({"org":"o","pinned_anchor":"k"})");
  // The document's own JSON: prev and anchor_next as null, omitted members left out.
  std::string doc = json::Marshal(Doc(0, std::nullopt));
  // Neither prev nor anchor_next is listed in kJsonOmitEmpty, so an unset one is written as null
  // instead of being left out.
  EXPECT_NE(doc.find(R"("prev":null)"), std::string::npos);
  EXPECT_NE(doc.find(R"("anchor_next":null)"), std::string::npos);
  EXPECT_EQ(doc.find("handle"), std::string::npos);
  EXPECT_EQ(doc.find("admitted_unregistered"), std::string::npos);
}

}  // namespace trust_test
}  // namespace korvel::protocol
