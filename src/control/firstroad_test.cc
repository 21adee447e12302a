// The first road, as a new operator runs it: the database made and migrated
// with `korvel db`, the signer initialised and serving, `korvel control`
// started, an org made over the admin socket, a join code minted by an
// operator verb, and a machine that enrols, checks in and watches through
// the device API client.
#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "base/encoding.h"
#include "base/random.h"
#include "control/test_control_fixture.h"
#include "net/client.h"
#include "protocol/client/client.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "protocol/replay.h"
#include "protocol/trust.h"
#include "store/conn.h"

namespace korvel::control {
namespace firstroad_test {

using ControlFirstRoadTest = testing::RoadTest;

TEST_F(ControlFirstRoadTest, FromAnEmptyClusterToACheckedInMachine) {
  const Context ctx = Context::Background();
  // 1-3. The database and its roles, the schema, the signer and the control
  // role (a watch held for 1 s).
  const std::string base = StartRoad(R"("watch_hold_s": 1)");
  ASSERT_FALSE(base.empty());

  // 4. An org and a join code, by the instance operator.
  boost::json::value org = Verb("org", "create", R"({"handle": "road", "no_owner_invite": true})");
  ASSERT_TRUE(org.is_object());
  std::string org_id(org.at("id").as_string());
  boost::json::value minted = Verb("code", "create", R"({"org": "road", "kind": "device"})");
  ASSERT_TRUE(minted.is_object());
  std::string code(minted.at("code").as_string());

  // 5. A machine pinned to the org's trust document enrols, then checks in.
  Bytes seed = RandomBytes(32);
  std::array<uint8_t, 32> s{};
  std::copy(seed.begin(), seed.end(), s.begin());
  auto key = std::make_shared<const protocol::Ed25519Signer>(protocol::Ed25519KeyFromSeed(s));
  Bytes env = TrustEnvelope(org_id);
  auto parsed = protocol::ParseTrustDoc(AsText(env));
  ASSERT_TRUE(parsed) << parsed.error().text();
  protocol::TrustState trust;
  trust.org = org_id;
  trust.pinned_anchor = parsed->doc.anchor.kid;
  auto ev = trust.Evaluate(AsText(env), Now());
  ASSERT_TRUE(ev) << ev.error().text();
  protocol::client::Client machine({.HTTP = std::make_shared<net::HttpClient>(net::ClientOptions{}),
                                    .BaseURL = base,
                                    .Key = key,
                                    .Counter = std::make_shared<protocol::DeviceCounter>(0),
                                    .Org = org_id,
                                    .Aud = "ctl_test",
                                    .Trust = ev->state});

  protocol::EnrollReq enrol;
  static_cast<protocol::ReqCommon&>(enrol) = machine.Common("enroll");
  enrol.code = code;
  enrol.host_pub = B64UrlEncode(RandomBytes(32));
  enrol.kind = "endpoint";
  enrol.hostname = "laptop-1";
  auto enrolled = machine.Do(ctx, "enroll", enrol);
  ASSERT_TRUE(enrolled.result) << (enrolled.status ? "" : enrolled.status.error().text());
  ASSERT_EQ(enrolled.result->error, "") << enrolled.result->reason;
  EXPECT_EQ(enrolled.result->status, "active");
  ASSERT_FALSE(enrolled.result->dev.empty());

  protocol::CheckinReq checkin;
  static_cast<protocol::ReqCommon&>(checkin) = machine.Common(protocol::kOpCheckin);
  checkin.dev = enrolled.result->dev;
  auto checked = machine.Do(ctx, protocol::kOpCheckin, checkin);
  ASSERT_TRUE(checked.result) << (checked.status ? "" : checked.status.error().text());
  EXPECT_EQ(checked.result->error, "") << checked.result->reason;
  EXPECT_EQ(checked.result->status, "active");
  // The first check-in delivers the machine's certificate and configuration.
  auto opened = machine.OpenDocs(*checked.result);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->docs.contains("cert"));
  EXPECT_TRUE(opened->docs.contains("config"));

  // 6. A watch behind the org's generation answers at once with it; one at
  // the generation is held for watch_hold_s (1 s), not the device API's own
  // 50 s.
  auto Watch = [&](int64_t gen_seen) {
    protocol::WatchReq watch;
    static_cast<protocol::ReqCommon&>(watch) = machine.Common(protocol::kOpWatch);
    watch.dev = enrolled.result->dev;
    watch.gen_seen = gen_seen;
    return machine.Do(ctx, protocol::kOpWatch, watch);
  };
  auto behind = Watch(0);
  ASSERT_TRUE(behind.result) << (behind.status ? "" : behind.status.error().text());
  ASSERT_GT(behind.result->gen, 0);
  auto t0 = std::chrono::steady_clock::now();
  auto held = Watch(behind.result->gen);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(held.result) << (held.status ? "" : held.status.error().text());
  EXPECT_EQ(held.result->error, "") << held.result->reason;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(20));

  EXPECT_EQ(control_->Interrupt(), 0) << control_->Err();
}

}  // namespace firstroad_test
}  // namespace korvel::control
