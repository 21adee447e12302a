/*
 * Exercises the home proof reader, sealer, hash and verifier against one valid proof, Proof(),
 * with keys made from fixed seeds. The parse cases edit that proof's JSON, while the later tests
 * seal it and vary the signature, body, key, orgs or clock. Refusals pass through Reason, which
 * checks the error kind and the text prefix and leaves the bare reason to compare, an empty string
 * meaning success. The expected strings are exact, so rewording a refusal means changing it here
 * too.
 */
#include "protocol/home_proof.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <functional>
#include <memory>

#include "base/json.h"
#include "protocol/testing/signers.h"

namespace korvel::protocol {
namespace home_proof_test {

using testing::SeededEd25519;

namespace bj = boost::json;
using std::chrono::milliseconds;

const std::shared_ptr<Ed25519Signer> kDevice = SeededEd25519(11);
const std::shared_ptr<Ed25519Signer> kOther = SeededEd25519(12);
constexpr int64_t kTs = 1'800'000'000'000;

// The values follow the declaration order of HomeProof. The signer passed in sets just the kid, so
// Proof(*kOther) is a well-formed body that names kOther, whoever signs it later.
HomeProof Proof(const Signer& s = *kDevice) {
  return HomeProof{1,
                   "org_home",
                   "org_away",
                   s.Public().Kid(),
                   kTs,
                   B64UrlEncode(Bytes(16, 7)),
                   B64UrlEncode(Bytes(32, 9))};
}

std::string Reason(const Status& s) {
  if (s) return "";
  EXPECT_TRUE(Is(s.error(), kErrHomeProofRefused)) << s.error().text();
  std::string prefix = "protocol: home proof refused: ";
  EXPECT_EQ(s.error().text().rfind(prefix, 0), 0u) << s.error().text();
  return s.error().text().substr(prefix.size());
}
template <class T>
std::string Reason(const Result<T>& r) {
  return r ? "" : Reason(Status(std::unexpected(r.error())));
}

TEST(HomeProof, ParseRefusals) {
  using Mut = std::function<void(bj::object&)>;
  // The raw value is turned into JSON once and captured by copy, so the Mut can outlive this call.
  // Assigning through o[k] adds a field that isn't there, which is how the "unknown" case puts in
  // "visit".
  auto set = [](std::string k, auto raw) -> Mut {
    bj::value v = bj::value_from(raw);
    return [k, v](bj::object& o) { o[k] = v; };
  };
  auto drop = [](std::string k) -> Mut { return [k](bj::object& o) { o.erase(k); }; };
  struct Case {
    std::string name;
    Mut mut;
    std::string reason;
  };
  // Sizes sit right beside their limits: 129 bytes against 128 for home, 15 and 17 around 16 for
  // the nonce, 31 under 32 for the passkey. A null passkey reads as absent, but a written-out
  // empty string is refused.
  const std::vector<Case> cases = {
      {"valid", [](bj::object&) {}, ""},
      {"passkey absent", drop("passkey"), ""},
      {"passkey null", set("passkey", nullptr), ""},
      {"passkey empty", set("passkey", ""), "passkey is a hash or absent"},
      {"unknown", set("visit", 1), "the body has no field \"visit\""},
      {"no nonce", drop("nonce"), "no \"nonce\""},
      {"pv", set("pv", 3), "pv 3"},
      {"home long", set("home", std::string(129, 'x')),
       "home and aud are org ids of at most 128 bytes"},
      {"aud empty", set("aud", ""), "home and aud are org ids of at most 128 bytes"},
      {"same org", set("aud", "org_home"), "home and aud are the same org"},
      {"kid", set("kid", "kABC"), "kid"},
      {"ts zero", set("ts", 0), "ts"},
      {"nonce 15", set("nonce", B64UrlEncode(Bytes(15, 1))), "nonce isn't 16 bytes, base64url"},
      {"nonce 17", set("nonce", B64UrlEncode(Bytes(17, 1))), "nonce isn't 16 bytes, base64url"},
      {"passkey 31", set("passkey", B64UrlEncode(Bytes(31, 1))),
       "passkey isn't a 32-byte hash, base64url"},
      {"ts text", set("ts", "1"),
       "json: cannot unmarshal string into field HomeProof.ts of type int64"},
  };
  for (const Case& c : cases) {
    // The proof is built and parsed anew for each case, so one edit can't carry over into the
    // next.
    bj::value v = bj::parse(json::Marshal(Proof()));
    c.mut(v.as_object());
    EXPECT_EQ(Reason(ParseHomeProof(bj::serialize(v))), c.reason) << c.name;
  }
  EXPECT_EQ(Reason(ParseHomeProof("[]")),
            "protocol: not strict JSON: the top level must be an object");
}

TEST(HomeProof, SealHashVerify) {
  Result<Envelope> env = SealHomeProof(*kDevice, Proof());
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->p, "home-proof");
  std::string raw = env->Marshal();

  Result<std::string> h = HomeProofHash(raw);
  ASSERT_TRUE(h) << h.error().text();
  // 43 characters is 32 bytes in unpadded base64url: 256 bits at 6 bits a character, rounded up.
  EXPECT_EQ(h->size(), 43u);
  EXPECT_EQ(*HomeProofHash(raw), *h);
  Bytes body = *env->Body();
  // The expected value is rebuilt by hand: the body's hash is appended to a label line and the
  // whole is hashed again. The label keeps the result apart from a plain BodyHash of the same
  // body.
  EXPECT_EQ(*h, BodyHash("korvel/1/home-proof-passkey\n" + BodyHash(body)));

  // Another signature over the same body keeps the hash; another body changes it.
  Envelope resigned = *env;
  // The replacement is filler of an Ed25519 signature's length, so this also shows that
  // HomeProofHash doesn't check the signature.
  resigned.s = B64UrlEncode(Bytes(64, 1));
  EXPECT_EQ(*HomeProofHash(resigned.Marshal()), *h);
  HomeProof later = Proof();
  later.ts += 1;
  EXPECT_NE(*HomeProofHash(SealHomeProof(*kDevice, later)->Marshal()), *h);

  Time now = FromUnixMilli(kTs);
  Result<HomeProof> p = VerifyHomeProof(raw, kDevice->Public(), "org_home", "org_away", now);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->ts, kTs);

  struct Case {
    std::string name;
    PublicKey key;
    std::string home, aud;
    Time now;
    std::string reason;
  };
  // The window includes both ends: 120'000 ms passes and 120'001 ms is refused, on either side.
  // The last three rows each change one argument of a call that otherwise succeeds, so the reason
  // can come from that argument alone.
  const Case cases[] = {
      {"120 s before", kDevice->Public(), "org_home", "org_away", now - milliseconds(120'000), ""},
      {"120 s after", kDevice->Public(), "org_home", "org_away", now + milliseconds(120'000), ""},
      {"120.001 s after", kDevice->Public(), "org_home", "org_away", now + milliseconds(120'001),
       "the proof is outside the time window"},
      {"120.001 s before", kDevice->Public(), "org_home", "org_away", now - milliseconds(120'001),
       "the proof is outside the time window"},
      {"other key", kOther->Public(), "org_home", "org_away", now,
       "the signature doesn't verify as a home proof by the device key"},
      {"other home", kDevice->Public(), "org_x", "org_away", now,
       "the proof is for another home org"},
      {"other aud", kDevice->Public(), "org_home", "org_x", now,
       "the proof is for another org than the one asking"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Reason(VerifyHomeProof(raw, c.key, c.home, c.aud, c.now)), c.reason) << c.name;
}

TEST(HomeProof, KeyMismatch) {
  // The sealer refuses to sign a proof that names another key.
  EXPECT_EQ(Reason(SealHomeProof(*kOther, Proof(*kDevice))),
            "the proof names another key than the one signing it");

  // A proof signed by one key but naming another: sealed by hand.
  std::string body = json::Marshal(Proof(*kOther));
  // Seal doesn't compare the body's kid with the signer, so it can make what SealHomeProof
  // refuses: kDevice's signature over a body that names kOther.
  std::string raw = Seal(*kDevice, "home-proof", body, false)->Marshal();
  EXPECT_EQ(Reason(HomeProofHash(raw)), "the proof names another key than the envelope's");
  EXPECT_EQ(
      Reason(VerifyHomeProof(raw, kDevice->Public(), "org_home", "org_away", FromUnixMilli(kTs))),
      "the proof names another key");

  // The same body under another type. The hash names the wrong type, while verification reports it
  // as a failed signature; both answer before the kid mismatch that this body also has.
  std::string notProof = Seal(*kDevice, "home-visit", body, false)->Marshal();
  EXPECT_EQ(Reason(HomeProofHash(notProof)), "the envelope isn't a home proof (p \"home-visit\")");
  EXPECT_EQ(Reason(VerifyHomeProof(notProof, kDevice->Public(), "org_home", "org_away",
                                   FromUnixMilli(kTs))),
            "the signature doesn't verify as a home proof by the device key");
  // An envelope without a version reads as version 0, and the envelope's own error arrives wrapped
  // as a home proof refusal.
  EXPECT_EQ(Reason(HomeProofHash("{}")), "protocol: unsupported envelope version 0");
}

}  // namespace home_proof_test
}  // namespace korvel::protocol
