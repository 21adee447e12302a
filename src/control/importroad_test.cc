// The predecessor road on the real `korvel control` and `korvel signer`: an
// export imported over the admin socket, its epoch-1 trust document prepared,
// signed by an in-test root key as the offline ceremony would and imported,
// the cohort handed off; then the imported machine, pinned to the root's key
// and given the epoch-1 envelope as the bridge delivers it, checks in with
// its P-256 check-in key and gets a predecessor-shaped configuration.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "control/test_control_fixture.h"
#include "importv0/testing/export_gen.h"
#include "net/client.h"
#include "protocol/client/client.h"
#include "protocol/envelope.h"
#include "protocol/records.h"
#include "protocol/replay.h"
#include "protocol/testing/signers.h"
#include "protocol/trust.h"
#include "signer/import/records.h"
#include "store/conn.h"

namespace korvel::control {
namespace importroad_test {

using ImportRoadTest = testing::RoadTest;

TEST_F(ImportRoadTest, ImportPrepareSignHandOffAndCheckIn) {
  const Context ctx = Context::Background();
  const std::string base = StartRoad();
  ASSERT_FALSE(base.empty());
  if (HasFatalFailure()) return;

  signer::ImportKeyResp key;
  Status made = signer_->Operator().Call(ctx, "CreateImportKey",
                                         signer::ImportKeyReq{.handle = "legacy"}, &key);
  ASSERT_TRUE(made) << made.error().text();
  importv0::testing::ExportGen g("legacy-co", "10.90.0.0/16", 0x44);
  g.import_ref = key.ref;
  g.import_pub = key.public_;
  importv0::testing::GenDevice dev = g.AddDevice("10.90.0.5", "user-device", "active");
  ASSERT_TRUE(g.Write(dir_ + "/export"));

  boost::json::value imported = Verb("import", "v0",
                                     boost::json::serialize(boost::json::object{
                                         {"source", dir_ + "/export"}, {"org-handle", "legacy"}}));
  ASSERT_TRUE(imported.is_object());
  ASSERT_TRUE(imported.at("ok").as_bool()) << boost::json::serialize(imported);
  const std::string org(imported.at("org").as_string());

  auto root = protocol::testing::SeededEd25519(0x5e);
  boost::json::value prepared = Verb(
      "trust", "prepare-legacy",
      boost::json::serialize(boost::json::object{
          {"org", "legacy"},
          {"root-pub", HexEncode(root->Public().Raw)},
          {"urls", boost::json::array{"https://a.legacy.example", "https://b.legacy.example"}}}));
  ASSERT_TRUE(prepared.is_object());
  std::optional<Bytes> body = B64UrlDecode(std::string(prepared.at("body").as_string()));
  ASSERT_TRUE(body);
  auto env = protocol::Seal(*root, "trust", AsText(*body), false);
  ASSERT_TRUE(env) << env.error().text();
  const std::string envelope = env->Marshal();
  boost::json::value stored =
      Verb("trust", "import-signed", R"({"org": "legacy", "envelope": )" + envelope + "}");
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.at("epoch").as_int64(), 1);
  EXPECT_EQ(TrustEnvelope(org), ToBytes(envelope)) << "stored as received";

  boost::json::value handoff =
      Verb("device", "handoff", R"({"org": "legacy", "cohort": "all", "allow-pending": true})");
  ASSERT_TRUE(handoff.is_object());
  EXPECT_EQ(handoff.at("marked").as_int64(), 1) << boost::json::serialize(handoff);
  const std::string dev_id(handoff.at("devices").at(0).at("dev").as_string());

  // The machine as the bridge left it: pinned to the root, holding the
  // epoch-1 envelope.
  protocol::TrustState pinned{.org = org,
                              .pinned_anchor = protocol::Kid("ed25519", root->Public().Raw)};
  auto ev = pinned.Evaluate(envelope, Now());
  ASSERT_TRUE(ev) << ev.error().text();
  protocol::client::Client machine({.HTTP = std::make_shared<net::HttpClient>(net::ClientOptions{}),
                                    .BaseURL = base,
                                    .Key = dev.checkin,
                                    .Counter = std::make_shared<protocol::DeviceCounter>(0),
                                    .Org = org,
                                    .Aud = "ctl_test",
                                    .Trust = ev->state});
  protocol::CheckinReq checkin;
  static_cast<protocol::ReqCommon&>(checkin) = machine.Common(protocol::kOpCheckin);
  checkin.dev = dev_id;
  auto checked = machine.Do(ctx, protocol::kOpCheckin, checkin);
  ASSERT_TRUE(checked.result) << (checked.status ? "" : checked.status.error().text());
  ASSERT_EQ(checked.result->error, "") << checked.result->reason;
  EXPECT_EQ(checked.result->status, "active");
  auto opened = machine.OpenDocs(*checked.result);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(opened->contents.contains("config"));
  const std::string config(AsText(opened->contents.at("config")));
  // The predecessor's shape: its techs' group in the inbound rules, its
  // lighthouse map, and the imported CA inlined in pki.ca.
  EXPECT_NE(config.find("group: zindu-techs"), std::string::npos) << config;
  EXPECT_NE(config.find("static_host_map:"), std::string::npos) << config;
  const std::string ca_pem = g.Files().at("ca.crt");
  const std::string first = ca_pem.substr(ca_pem.find('\n') + 1, 40);
  EXPECT_NE(config.find(first), std::string::npos) << config;

  EXPECT_EQ(control_->Interrupt(), 0) << control_->Err();
}

}  // namespace importroad_test
}  // namespace korvel::control
