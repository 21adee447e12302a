/*
 * Runs VerifyDiscovery on envelopes that the fixture seals itself, so signatures, JSON and trust
 * rules are exercised together. Trust seals a trust document, Disc packs such texts into a
 * discovery and seals that in turn, and Pinned gives the state from which the check starts. A
 * refusal case bends one argument of these builders, or swaps the body of a finished envelope, and
 * then compares the error's text, its kind or both. Times are offsets from the fixed kNow, so
 * expiry cases don't depend on the clock.
 */
#include "protocol/discovery.h"

#include <gtest/gtest.h>

#include <array>

#include "protocol/envelope.h"
#include "protocol/errors.h"
#include "protocol/testing/signers.h"

namespace korvel::protocol {
namespace {

using testing::SeededEd25519;

using std::chrono::hours;
using std::chrono::seconds;

const Time kNow = FromUnixSeconds(1'800'000'000);

class DiscoveryTest : public ::testing::Test {
 protected:
  // The seeds differ so that the roles stay apart: anchor_ is the key Pinned trusts, ctl_ is the
  // controller key listed in the trust documents, and stranger_ is listed nowhere.
  std::shared_ptr<Ed25519Signer> anchor_ = SeededEd25519(11), ctl_ = SeededEd25519(12),
                                 stranger_ = SeededEd25519(13);

  // The document names anchor_ as its anchor whoever signs it. Passing stranger_ as by therefore
  // yields a document that is right in content and wrong only in its signer.
  std::string Trust(int64_t epoch, Time ctl_not_after, const Signer& by) {
    TrustDoc d;
    d.pv = 1;
    d.org = "org_1";
    d.epoch = epoch;
    PublicKey a = anchor_->Public(), c = ctl_->Public();
    d.anchor = TrustKeyOf(a.Alg, a.Raw, Time{});
    d.controller = {
        "ctl_1", {"https://ctl"}, std::nullopt, {TrustKeyOf(c.Alg, c.Raw, ctl_not_after)}};
    // One minute before kNow, so the document is already in force and not_before can't be what a
    // refusal case trips on.
    d.not_before = FormatRFC3339(kNow - seconds(60));
    return Seal(by, "trust", json::Marshal(d), false)->Marshal();
  }
  std::string Good(int64_t epoch = 1) { return Trust(epoch, kNow + hours(1), *anchor_); }

  // A null by means ctl_. The body lists ctl_'s key even when another key signs, and id changes
  // the name in the discovery but not the one in the trust documents, which stays "ctl_1".
  std::string Disc(std::vector<std::string> trust, std::string id = "ctl_1",
                   const Signer* by = nullptr, std::string_view purpose = "disc") {
    Discovery d;
    d.pv = {1};
    PublicKey c = ctl_->Public();
    d.controller = {std::move(id), {TrustKeyOf(c.Alg, c.Raw, Time{})}};
    d.features = {"watch.v1"};
    d.server_ts = UnixMilli(kNow);
    for (std::string& t : trust) d.trust.push_back(json::RawJson{std::move(t)});
    return Seal(by ? *by : *ctl_, purpose, json::Marshal(d), false)->Marshal();
  }
  // The state before any trust document was accepted: a pinned key and no current document.
  TrustState Pinned() { return TrustState{"", anchor_->Public().Kid(), std::nullopt, {}}; }
  // Gives "" on success, so comparing it with an expected refusal fails as a plain mismatch
  // instead of reading an error that isn't there.
  static std::string Text(const Result<VerifiedDiscovery>& r) { return r ? "" : r.error().text(); }
  const std::string kD = "protocol: discovery doesn't verify against the pinned anchor: ";
};

TEST_F(DiscoveryTest, VerifiesUnderTheFirstGoodDocument) {
  // The forged document comes first, to show that a refused entry doesn't end the search through
  // the list.
  std::string forged = Trust(1, kNow + hours(1), *stranger_);
  Result<VerifiedDiscovery> v = VerifyDiscovery(Disc({forged, Good()}), kNow, Pinned());
  ASSERT_TRUE(v) << Text(v);
  EXPECT_EQ(v->Doc.epoch, 1);
  EXPECT_EQ(v->Trust.current->epoch, 1);
  EXPECT_EQ(v->Trust.org, "org_1");
  EXPECT_EQ(v->controller.id, "ctl_1");
  EXPECT_EQ(v->features, std::vector<std::string>{"watch.v1"});
  EXPECT_EQ(v->server_ts, UnixMilli(kNow));
}

TEST_F(DiscoveryTest, CurrentDocumentCarriedAgain) {
  std::string doc = Good();
  TrustState held = Pinned().Evaluate(doc, kNow)->state;
  // Re-evaluating would refuse it as not newer than itself.
  EXPECT_FALSE(held.Evaluate(doc, kNow));
  Result<VerifiedDiscovery> v = VerifyDiscovery(Disc({doc}), kNow, held);
  ASSERT_TRUE(v) << Text(v);
  EXPECT_EQ(v->Trust.current_raw, held.current_raw);
}

TEST_F(DiscoveryTest, Refusals) {
  Result<VerifiedDiscovery> v = VerifyDiscovery(Disc({}), kNow, Pinned());
  EXPECT_EQ(Text(v), kD + "no trust doc in discovery");
  EXPECT_TRUE(Is(v.error(), kErrDiscovery));

  // The anchor's signature is good, but the controller key ran out one second before kNow, so the
  // refusal must come from the key and not from the document.
  std::string expired = Trust(1, kNow - seconds(1), *anchor_);
  v = VerifyDiscovery(Disc({expired}), kNow, Pinned());
  EXPECT_EQ(Text(v), kD + "signing key " + ctl_->Public().Kid() +
                         " isn't a current controller key of the trust doc: unauthenticated");
  EXPECT_TRUE(Is(v.error(), kErrUnauthenticated));

  v = VerifyDiscovery(Disc({Good()}, "ctl_other"), kNow, Pinned());
  EXPECT_EQ(Text(v), kD + "discovery names controller \"ctl_other\", the trust doc \"ctl_1\"");

  // Only the last entry's cause is reported.
  v = VerifyDiscovery(Disc({Good(), Trust(1, kNow + hours(1), *stranger_)}, "ctl_other"), kNow,
                      Pinned());
  EXPECT_EQ(Text(v), kD + "trust: not signed by the pinned anchor");
  EXPECT_TRUE(Is(v.error(), kErrTrustNotPinned));

  v = VerifyDiscovery(Disc({Good()}, "ctl_1", nullptr, "ctl-resp"), kNow, Pinned());
  EXPECT_EQ(Text(v), kD + "protocol: purpose outside the closed set");
  EXPECT_TRUE(Is(v.error(), kErrPurpose));

  // A discovery signed by a key the document does not list as controller.
  v = VerifyDiscovery(Disc({Good()}, "ctl_1", stranger_.get()), kNow, Pinned());
  EXPECT_TRUE(Text(v).starts_with(kD + "signing key " + stranger_->Public().Kid())) << Text(v);

  // A good signing key but a body that does not match its signature.
  Envelope env = *ParseEnvelope(Disc({Good()}), kDocLimit);
  Discovery other;
  other.trust.push_back(json::RawJson{Good()});
  other.controller.id = "ctl_1";
  env.b = B64UrlEncode(json::Marshal(other));
  v = VerifyDiscovery(env.Marshal(), kNow, Pinned());
  EXPECT_EQ(Text(v), kD + "unauthenticated");

  // One error answers to both kinds: the outer discovery refusal and the strict JSON cause it
  // wraps.
  v = VerifyDiscovery("[]", kNow, Pinned());
  EXPECT_TRUE(Is(v.error(), kErrDiscovery));
  EXPECT_TRUE(Is(v.error(), kErrNotStrictJSON));

  env = *ParseEnvelope(Disc({Good()}), kDocLimit);
  // This body was swapped without sealing it again, yet the duplicate key is what gets reported:
  // the body is parsed before its signature is judged.
  env.b = B64UrlEncode(std::string_view("{\"pv\":[1],\"pv\":[1]}"));
  v = VerifyDiscovery(env.Marshal(), kNow, Pinned());
  EXPECT_EQ(Text(v), kD + "protocol: not strict JSON: duplicate key \"pv\"");
}

}  // namespace
}  // namespace korvel::protocol
