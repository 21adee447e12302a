/*
 * Runs VerifyRequest on requests sealed with a real key, against a fixed clock and a live nonce
 * cache. Tests start from a request that passes, spoil one part and compare the outcome as a short
 * string. Several also count the cache entries or send a nonce twice, because which refusals use
 * up a nonce is part of the behaviour they hold in place.
 */
#include "protocol/verify.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "protocol/errors.h"
#include "protocol/testing/signers.h"

namespace korvel::protocol {
namespace verify_test {

const Time kNow = FromUnixMilli(1'760'000'000'000);

// The lookup knows one key, key_, and the window stays zero, so the default applies. Each test
// gets its own cache, and nonces don't carry over between tests.
class VerifyTest : public ::testing::Test {
 protected:
  std::shared_ptr<Ed25519Signer> key_ = testing::RandomEd25519();
  // 240 s is twice the default window of 120 s, which reaches both ahead of and behind the clock.
  NonceCache cache_{std::chrono::seconds(240)};
  VerifyOptions opts_;

  void SetUp() override {
    opts_.lookup = [this](std::string_view kid) -> Result<PublicKey> {
      if (kid == key_->Public().Kid()) return key_->Public();
      return Fail("no such key");
    };
    opts_.aud = "ctl_1";
    opts_.nonces = &cache_;
    // With the clock fixed, the distance between ts and now is exact and the edge cases can't
    // drift.
    opts_.now = [] { return kNow; };
  }

  // Each call draws a fresh nonce, so two requests clash in the cache only when a test reuses one.
  // The counter can stay at 1, since VerifyRequest doesn't judge it.
  ReqCommon Common(std::string op) {
    ReqCommon c;
    c.op = std::move(op);
    c.pv = 1;
    c.aud = "ctl_1";
    c.org = "org_1";
    c.ts = UnixMilli(kNow);
    c.nonce = B64UrlEncode(RandomBytes(16));
    c.ctr = 1;
    return c;
  }
  std::string Sealed(const std::string& body, bool with_pub = false,
                     std::string_view purpose = "dev-req") {
    return Seal(*key_, purpose, body, with_pub)->Marshal();
  }
  std::string Request(const ReqCommon& c, bool with_pub = false) {
    return Sealed(json::Marshal(c), with_pub);
  }

  // "code|reason" of a refusal, "ok", or the plain error text.
  static std::string Outcome(const Verification& v) {
    if (v.status) return "ok";
    if (const ProtoError* pe = As<ProtoError>(v.status.error())) return pe->Code + "|" + pe->Detail;
    return v.status.error().text();
  }
};

TEST_F(VerifyTest, Success) {
  ReqCommon c = Common("checkin");
  std::string body = Request(c);
  Verification v = VerifyRequest(body, "checkin", opts_);
  ASSERT_EQ(Outcome(v), "ok");
  ASSERT_TRUE(v.verified);
  EXPECT_EQ(v.verified->Common, c);
  EXPECT_EQ(v.verified->Key, key_->Public());
  // The record keeps the body exactly as it was sealed, not encoded anew.
  EXPECT_EQ(AsText(v.verified->Body), json::Marshal(c));
  EXPECT_EQ(cache_.Len(), 1u);
}

TEST_F(VerifyTest, KeyAndEnvelopeRefusals) {
  ReqCommon c = Common("checkin");
  // A good signature under another purpose.
  Verification v = VerifyRequest(Sealed(json::Marshal(c), false, "ctl-resp"), "checkin", opts_);
  EXPECT_EQ(Outcome(v), "unauthenticated");
  EXPECT_FALSE(v.verified);
  // pub where none is allowed, even when it is the stored key.
  EXPECT_EQ(Outcome(VerifyRequest(Request(c, true), "checkin", opts_)), "unauthenticated");
  // A key introducing itself is required for enroll and tech-register.
  for (std::string op : {"enroll", "tech-register"}) {
    // Without pub there is no key to check against, and the lookup isn't tried, though it knows
    // this one.
    EXPECT_EQ(Outcome(VerifyRequest(Request(Common(op)), op, opts_)), "unauthenticated") << op;
    EXPECT_EQ(Outcome(VerifyRequest(Request(Common(op), true), op, opts_)), "ok") << op;
  }
  // Further self-introducing operations come from the caller.
  EXPECT_EQ(Outcome(VerifyRequest(Request(Common("admin-signup"), true), "admin-signup", opts_)),
            "unauthenticated");
  opts_.self_introducing = {"admin-signup"};
  EXPECT_EQ(Outcome(VerifyRequest(Request(Common("admin-signup"), true), "admin-signup", opts_)),
            "ok");
  // Outage versus unknown key.
  VerifyOptions down = opts_;
  down.lookup = [](std::string_view) -> Result<PublicKey> {
    return Fail(Error::Prefix("store", kErrUnavailable));
  };
  Verification out = VerifyRequest(Request(c), "checkin", down);
  EXPECT_TRUE(Is(out.status.error(), kErrUnavailable));
  // The "store" prefix added by the lookup doesn't come through.
  EXPECT_EQ(out.status.error().text(), "unavailable");
  // A valid signature from a key the lookup doesn't know.
  auto other = testing::RandomEd25519();
  EXPECT_EQ(Outcome(VerifyRequest(Seal(*other, "dev-req", json::Marshal(c), false)->Marshal(),
                                  "checkin", opts_)),
            "unauthenticated");
  // Over the request limit.
  ReqCommon big = Common("checkin");
  // The org alone, at 70,000 characters, takes the envelope over the limit, so it is refused
  // before any key is looked up.
  big.org = std::string(70000, 'o');
  EXPECT_EQ(Outcome(VerifyRequest(Request(big), "checkin", opts_)), "unauthenticated");
  EXPECT_EQ(cache_.Len(), 3u);  // the three successful self-introductions only
}

TEST_F(VerifyTest, BodyRefusalsCarryNoRecord) {
  // The signature is good, so the sender gets a reason instead of a bare "unauthenticated".
  Verification v = VerifyRequest(Sealed("{\"op\":\"checkin\",\"op\":\"watch\"}"), "checkin", opts_);
  EXPECT_EQ(Outcome(v), "policy_denied|body: protocol: not strict JSON: duplicate key \"op\"");
  EXPECT_FALSE(v.verified);
  // Strict JSON this time, but pv is a string where a number belongs, so decoding into the common
  // part fails.
  v = VerifyRequest(Sealed("{\"op\":\"checkin\",\"pv\":\"1\"}"), "checkin", opts_);
  ASSERT_FALSE(v.status);
  EXPECT_TRUE(Outcome(v).starts_with(
      "policy_denied|body: json: cannot unmarshal string into field ReqCommon.pv"))
      << Outcome(v);
  EXPECT_FALSE(v.verified);
}

TEST_F(VerifyTest, RefusalOrder) {
  // The operation must match the route; the nonce is not recorded.
  Verification v = VerifyRequest(Request(Common("checkin")), "watch", opts_);
  EXPECT_EQ(Outcome(v), "policy_denied|op \"checkin\" at /v1/watch");
  // The signature and the common part were good, so the record is there despite the refusal.
  EXPECT_TRUE(v.verified);
  EXPECT_EQ(cache_.Len(), 0u);

  // The version is checked before the audience.
  ReqCommon c = Common("checkin");
  // Version and audience are both wrong; the outcome shows which is reported first.
  c.pv = 2;
  c.aud = "ctl_other";
  v = VerifyRequest(Request(c), "checkin", opts_);
  EXPECT_EQ(Outcome(v), "unsupported|pv");
  // The refusal tells the sender which versions would work.
  EXPECT_EQ(As<ProtoError>(v.status.error())->Resp.supported_pv, std::vector<int64_t>{1});

  c = Common("checkin");
  c.crit = {"placement"};
  EXPECT_EQ(Outcome(VerifyRequest(Request(c), "checkin", opts_)),
            "unsupported|crit field placement");
  opts_.crit = {"placement"};
  // The same nonce as in the refused request above. It passes because that refusal came before the
  // nonce was recorded.
  EXPECT_EQ(Outcome(VerifyRequest(Request(c), "checkin", opts_)), "ok");

  c = Common("checkin");
  c.aud = "ctl_other";
  EXPECT_EQ(Outcome(VerifyRequest(Request(c), "checkin", opts_)),
            "wrong_audience|aud \"ctl_other\"");
}

TEST_F(VerifyTest, ClockNonceAndReplay) {
  ReqCommon old = Common("checkin");
  // 121 s behind, one second more than the default window allows.
  old.ts = UnixMilli(kNow) - 121'000;
  Verification v = VerifyRequest(Request(old), "checkin", opts_);
  ASSERT_EQ(Outcome(v), "clock_skew|");
  const ProtoError* pe = As<ProtoError>(v.status.error());
  // The server's time and the request's own nonce come back, which is what a sender needs to
  // correct its clock and match the answer.
  EXPECT_EQ(pe->Resp.server_ts, UnixMilli(kNow));
  EXPECT_EQ(pe->Resp.nonce, old.nonce);
  // Re-signed with the corrected time, it passes.
  old.ts = pe->Resp.server_ts;
  // The nonce is unchanged; the skew refusal didn't use it up.
  EXPECT_EQ(Outcome(VerifyRequest(Request(old), "checkin", opts_)), "ok");

  ReqCommon short_nonce = Common("checkin");
  // Valid base64url of 15 bytes, so it is the length that fails and not the decoding.
  short_nonce.nonce = B64UrlEncode(RandomBytes(15));
  std::string body = Request(short_nonce);
  // Sent twice to show that a badly sized nonce isn't recorded: the second try gets the same
  // refusal, not "replay".
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Outcome(VerifyRequest(body, "checkin", opts_)),
              "policy_denied|nonce must be 16 bytes");

  ReqCommon c = Common("checkin");
  body = Request(c);
  EXPECT_EQ(Outcome(VerifyRequest(body, "checkin", opts_)), "ok");
  // Byte for byte the same request, still inside the window, so only the cache can tell it from
  // the first.
  v = VerifyRequest(body, "checkin", opts_);
  EXPECT_EQ(Outcome(v), "replay|nonce seen");
  EXPECT_EQ(As<ProtoError>(v.status.error())->Resp.nonce, c.nonce);
  EXPECT_TRUE(v.verified);

  VerifyOptions no_cache = opts_;
  // A server without a cache refuses the request instead of skipping the replay check. The error
  // is plain, with no code, as it isn't the sender's doing.
  no_cache.nonces = nullptr;
  EXPECT_EQ(Outcome(VerifyRequest(Request(Common("checkin")), "checkin", no_cache)),
            "protocol: server has no nonce cache");

  // The default window is 120 s when none is given; a wider one lets the
  // old request through.
  ReqCommon edge = Common("checkin");
  // Exactly 120 s ahead still passes, so the limit is inclusive.
  edge.ts = UnixMilli(kNow) + 120'000;
  EXPECT_EQ(Outcome(VerifyRequest(Request(edge), "checkin", opts_)), "ok");
  VerifyOptions wide = opts_;
  wide.window = std::chrono::minutes(5);
  ReqCommon late = Common("checkin");
  // 200 s old: too late for the default 120 s, within the 300 s given here.
  late.ts = UnixMilli(kNow) - 200'000;
  EXPECT_EQ(Outcome(VerifyRequest(Request(late), "checkin", wide)), "ok");
}

TEST(Answers, RespondToAndErrorResp) {
  const Bytes body = ToBytes("{\"op\":\"checkin\"}");
  Resp r = RespondTo(body, kNow);
  EXPECT_EQ(r.pv, 1);
  EXPECT_EQ(r.req, BodyHash(body));
  EXPECT_EQ(r.ts, UnixMilli(kNow));
  // Fields that aren't set are left out of the JSON altogether.
  EXPECT_EQ(json::Marshal(r), "{\"pv\":1,\"req\":\"" + BodyHash(body) + "\",\"ts\":1760000000000}");

  ProtoError pe{"replay", "counter already used", {}};
  // A zero that was set on purpose must survive; the optional keeps it apart from no value.
  pe.Resp.hwm = 0;
  pe.Resp.nonce = "n";
  // Must not reach the answer, which carries 1 below.
  pe.Resp.pv = 9;
  Resp e = ErrorResp(body, kNow, pe);
  EXPECT_EQ(e.pv, 1);
  EXPECT_EQ(e.req, BodyHash(body));
  EXPECT_EQ(e.error, "replay");
  EXPECT_EQ(e.reason, "counter already used");
  EXPECT_EQ(e.hwm, std::optional<uint64_t>(0));
  EXPECT_EQ(e.nonce, "n");
  // With both texts present, the answer's own reason wins over Detail.
  pe.Resp.reason = "its own reason";
  EXPECT_EQ(ErrorResp(body, kNow, pe).reason, "its own reason");
}

}  // namespace verify_test
}  // namespace korvel::protocol
