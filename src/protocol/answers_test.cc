/*
 * Pins the JSON form of Resp and the way a protocol refusal travels inside an Error. The wire
 * tests compare whole strings, so member order and omitted members both count.
 */
#include "protocol/answers.h"

#include <gtest/gtest.h>

#include "protocol/errors.h"

namespace korvel::protocol {
namespace {

TEST(Resp, OptionalMembersOnTheWire) {
  Resp watch;
  watch.pv = 1;
  watch.req = "r";
  watch.ts = 5;
  watch.changed = false;
  // pv, req and ts are written in any case, as they aren't in kJsonOmitEmpty. changed is written
  // although false, because the optional is set.
  EXPECT_EQ(json::Marshal(watch), "{\"pv\":1,\"req\":\"r\",\"ts\":5,\"changed\":false}");
  Resp checkin = watch;
  checkin.changed.reset();
  EXPECT_EQ(json::Marshal(checkin), "{\"pv\":1,\"req\":\"r\",\"ts\":5}");
  Resp counter = checkin;
  counter.error = "replay";
  counter.hwm = 0;
  // A set hwm of 0 must reach the wire, where it differs from no hwm.
  EXPECT_EQ(json::Marshal(counter),
            "{\"pv\":1,\"req\":\"r\",\"ts\":5,\"error\":\"replay\",\"hwm\":0}");
  Resp back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(counter), &back));
  EXPECT_EQ(back, counter);
  Resp next = checkin;
  next.next = Next{900, 90, true};
  next.update = Update{UpdateTarget{"1.2.3", "https://r/m"}, std::nullopt};
  // The unset dadaze is left out of update.
  EXPECT_EQ(json::Marshal(next),
            "{\"pv\":1,\"req\":\"r\",\"ts\":5,\"next\":{\"checkin_s\":900,\"jitter_s\":90,"
            "\"watch\":true},"
            "\"update\":{\"agent\":{\"target\":\"1.2.3\",\"manifest_url\":\"https://r/m\"}}}");
}

TEST(ProtoError, TextAndTyping) {
  ProtoError pe{"replay", "nonce seen", {}};
  EXPECT_EQ(pe.Text(), "replay: nonce seen");
  EXPECT_EQ((ProtoError{"replay", "", {}}.Text()), "replay");
  Error e = Errf("policy_denied", "op {} at /v1/{}", "\"x\"", "watch");
  EXPECT_EQ(e.text(), "policy_denied: op \"x\" at /v1/watch");
  Error wrapped = Error::Prefix("deviceapi", e);
  // Looks through the prefix and finds the whole record, not just its Refusal part.
  const ProtoError* got = As<ProtoError>(wrapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Code, "policy_denied");
  EXPECT_EQ(got->Detail, "op \"x\" at /v1/watch");
  // The same refusal as every module's: one family error, one Refusal.
  EXPECT_TRUE(Is(wrapped, kErrProtocolRefused));
  const Refusal* r = AsRefusal(wrapped);
  ASSERT_NE(r, nullptr);
  // Compares the Refusal part alone, without the answer fields.
  EXPECT_EQ(*r, (Refusal{"policy_denied", "op \"x\" at /v1/watch"}));
}

TEST(CheckCrit, FirstUnsupportedName) {
  // "b" is supported, so "a" is the name reported.
  Status st = CheckCrit({"a", "b"}, {"b"});
  ASSERT_FALSE(st);
  const ProtoError* pe = As<ProtoError>(st.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Code, "unsupported");
  EXPECT_EQ(pe->Detail, "crit field a");
  EXPECT_EQ(pe->Resp.supported_pv, std::vector<int64_t>{1});
  EXPECT_TRUE(CheckCrit({"a", "b"}, {"a", "b"}));
  // With no critical names there is nothing to refuse, even when nothing is supported.
  EXPECT_TRUE(CheckCrit({}, {}));
}

}  // namespace
}  // namespace korvel::protocol
