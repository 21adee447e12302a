/*
 * Checks the bounds of the placement decoder and what a host's countersignature covers. Decoder
 * cases marshal a valid placement with one edit, so a refusal points to that edit. Signature cases
 * sign once, then verify with one input changed at a time. A signer that fails shows that its
 * error passes through.
 */
#include "protocol/placement.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "protocol/errors.h"

namespace korvel::protocol {
namespace {

std::string Text(const Result<PlacementDoc>& r) { return r ? "ok" : r.error().text(); }

// Leaves v4_addr, code, anchor and restart_seq unset, so it also shows that a placement is valid
// without them.
Placement Good(std::string id) {
  Placement p;
  p.id = std::move(id);
  p.org = "org_a";
  p.kind = "relay";
  p.name = "relay-1";
  p.addr = "fd14:4fb8:1::5";
  p.port = 4242;
  p.image = "sha256:" + std::string(64, 'e');
  return p;
}

// A valid placement goes first, so a refusal must come from the second one and name its id.
std::string DocWith(const Placement& p) {
  return json::Marshal(PlacementDoc{"dev_H", {Good("a"), p}});
}

TEST(ParsePlacementDoc, RoundTripAndForm) {
  // An empty list is still written as [], because placements isn't among the members omitted when
  // empty.
  PlacementDoc empty{"dev_H", {}};
  EXPECT_EQ(json::Marshal(empty), R"({"host":"dev_H","placements":[]})");
  Placement p = Good("b");
  p.code = "ABCD-EFGH";
  p.anchor = "k" + std::string(26, 'a');
  p.restart_seq = 7;
  PlacementDoc doc{"dev_H", {Good("a"), p}};
  Result<PlacementDoc> back = ParsePlacementDoc(json::Marshal(doc));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, doc);
  // Pins the member order and the omission of the four unset members; port has no such omission.
  EXPECT_EQ(
      json::Marshal(Good("a")),
      R"({"id":"a","org":"org_a","kind":"relay","name":"relay-1","addr":"fd14:4fb8:1::5","port":4242,)"
      R"("image":"sha256:eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"})");
}

// The cases sit on both sides of each limit: 1024 passes and 65536 fails, 2^53 passes and one more
// fails. A code without an anchor fails, as does an anchor without a code. With both set, the
// anchor must still parse: an 8 in it or one character too few is refused.
TEST(ParsePlacementDoc, Malformed) {
  struct Case {
    void (*edit)(Placement&);
    bool ok;
  } cases[] = {
      {[](Placement& p) { p.port = 80; }, false},
      {[](Placement& p) { p.port = 1024; }, true},
      {[](Placement& p) { p.port = 65536; }, false},
      {[](Placement& p) { p.image = "sha256:" + std::string(64, 'E'); }, false},
      {[](Placement& p) { p.image.clear(); }, false},
      {[](Placement& p) { p.code = "ABCD"; }, false},
      {[](Placement& p) { p.anchor = "k" + std::string(26, 'a'); }, false},
      {[](Placement& p) { p.code = "ABCD", p.anchor = "k" + std::string(26, '8'); }, false},
      {[](Placement& p) { p.code = "ABCD", p.anchor = "k" + std::string(25, 'a'); }, false},
      {[](Placement& p) { p.restart_seq = int64_t{1} << 53; }, true},
      {[](Placement& p) { p.restart_seq = (int64_t{1} << 53) + 1; }, false},
      {[](Placement& p) { p.restart_seq = -1; }, false},
  };
  for (const Case& c : cases) {
    // The quote inside the id shows that the message escapes it.
    Placement p = Good("pl\"x");
    c.edit(p);
    EXPECT_EQ(Text(ParsePlacementDoc(DocWith(p))),
              c.ok ? "ok" : "protocol: placement \"pl\\\"x\" is malformed");
  }
}

TEST(ParsePlacementDoc, DecoderErrors) {
  // The text around the host adds 9 bytes before and 2 after, so 4194304 + 11 gives the 4194315 in
  // the message.
  std::string big = R"({"host":")" + std::string(4194304, 'h') + R"("})";
  Result<PlacementDoc> r = ParsePlacementDoc(big);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrNotStrictJSON));
  EXPECT_EQ(r.error().text(), "protocol: not strict JSON: 4194315 bytes over the 4194304 limit");
  EXPECT_EQ(Text(ParsePlacementDoc(R"({"host":"a","host":"b"})")),
            "protocol: not strict JSON: duplicate key \"host\"");
  // A number sent as a string isn't converted; it fails in the decoder, before the port's range is
  // looked at.
  r = ParsePlacementDoc(R"({"host":"a","placements":[{"port":"80"}]})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrNotStrictJSON));
}

TEST(Countersign, BindsEveryInput) {
  // A fixed seed gives the same key on each run.
  Ed25519PrivateKey k = Ed25519KeyFromSeed(std::array<uint8_t, 32>{7});
  Ed25519Signer host(k);
  const Bytes inst_key(32, 0x42);
  EXPECT_EQ(PlacementCountersignInput("org_a", "relay", "r1", "ed25519", inst_key),
            "korvel/1/placement-countersign\norg_a\nrelay\nr1\ned25519\n" + B64UrlEncode(inst_key));
  Result<PlacementProof> proof =
      CountersignPlacement(host, "org_a", "relay", "r1", "ed25519", inst_key);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->host, host.Public().Kid());
  std::optional<Bytes> sig = B64UrlDecode(proof->sig);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(
      VerifyPlacementCountersig(host.Public(), *sig, "org_a", "relay", "r1", "ed25519", inst_key));
  // From here each call changes one input: name, kind, org, algorithm, then the key's bytes at the
  // same length.
  EXPECT_FALSE(
      VerifyPlacementCountersig(host.Public(), *sig, "org_a", "relay", "r2", "ed25519", inst_key));
  EXPECT_FALSE(VerifyPlacementCountersig(host.Public(), *sig, "org_a", "lighthouse", "r1",
                                         "ed25519", inst_key));
  EXPECT_FALSE(
      VerifyPlacementCountersig(host.Public(), *sig, "org_b", "relay", "r1", "ed25519", inst_key));
  EXPECT_FALSE(
      VerifyPlacementCountersig(host.Public(), *sig, "org_a", "relay", "r1", "es256", inst_key));
  EXPECT_FALSE(VerifyPlacementCountersig(host.Public(), *sig, "org_a", "relay", "r1", "ed25519",
                                         Bytes(32, 0x43)));
}

class FailingSigner final : public Signer {
 public:
  PublicKey Public() const override { return PublicKey{"ed25519", Bytes(32)}; }
  Result<Bytes> Sign(std::span<const uint8_t>) const override { return Fail(kErr); }
  // Kept as a member so the test can compare the returned error with this one, not just its text.
  const Error kErr = NewError("key store gone");
};

TEST(Countersign, SignerErrorUnchanged) {
  FailingSigner s;
  // Sign fails before the proof is built, so the host's public key is never asked for.
  Result<PlacementProof> p = CountersignPlacement(s, "o", "k", "n", "ed25519", Bytes(32));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().SameAs(s.kErr));
}

}  // namespace
}  // namespace korvel::protocol
