// Edge ignition, the site-node pin view and the release status through the
// real `korvel control`'s operator socket.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/json.h"
#include "control/test_control_fixture.h"
#include "edge/ignition/ignition.h"
#include "net/client.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "protocol/trust.h"
#include "store/conn.h"

namespace korvel::control {
namespace edge_ignition_test {

using testing::ControlRoleTest;
constexpr auto Post = testing::AdminPost;

// Seeds one org with a signed trust document and a site straight into the database, then starts
// control and asks it over the admin socket: a gateway ignition that succeeds, a relay ignition
// that is refused, and two views with nothing configured behind them.
TEST_F(ControlRoleTest, EdgeIgnitionAndReleaseStatusThroughTheOperatorSocket) {
  auto conn = store::Conn::Connect(Context::Background(), db_->admin_url);
  ASSERT_TRUE(conn) << conn.error().text();
  // ASSERT_TRUE returns from the lambda only: a failed statement marks the test failed, but the
  // statements after it still run.
  auto sql = [&](const std::string& text) {
    auto r = (*conn)->Exec(Context::Background(), text);
    ASSERT_TRUE(r) << r.error().text() << "\n" << text;
  };
  // The fixed seed gives the same anchor key on every run.
  std::array<uint8_t, 32> seed;
  seed.fill(3);
  protocol::Ed25519Signer anchor(protocol::Ed25519KeyFromSeed(seed));
  protocol::PublicKey pub = anchor.Public();
  // The org and controller id repeat what the trust_docs row below carries, and the URL is the one
  // the ignition requests pass as control_url.
  protocol::TrustDoc doc{.pv = 1,
                         .org = "org_ign",
                         .epoch = 1,
                         .anchor = protocol::TrustKeyOf(pub.Alg, pub.Raw, Time{}),
                         .controller = {.id = "ctl_test", .urls = {"https://control.example"}},
                         .not_before = "2026-01-01T00:00:00Z"};
  Result<protocol::Envelope> env = protocol::Seal(anchor, "trust", json::Marshal(doc), false);
  ASSERT_TRUE(env);
  sql("INSERT INTO org_handles (org_id, handle) VALUES ('org_ign', 'ign')");
  sql("INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES ('org_ign', 'ign', 'Ign', "
      "'fd00:e7::/48')");
  sql("INSERT INTO generations (org_id) VALUES ('org_ign')");
  // The envelope is spliced into the statement as text and convert_to stores its UTF-8 bytes,
  // which works only while the marshalled form holds no single quote.
  sql("INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES "
      "('org_ign', 1, convert_to('" +
      env->Marshal() + "', 'UTF8'), 'ctl_test', 'current')");
  sql("INSERT INTO sites (org_id, id, slug, lan_cidrs, lan_iface) VALUES ('org_ign', "
      "'site_ign1', 'hq', '{10.7.0.0/24}', 'eth1')");

  // Control starts only after the seeding, and the wait keeps the first post from racing its
  // startup.
  auto p = Start(BaseConfig());
  ASSERT_TRUE(p->WaitLine("korvel control ctl_test: device API on")) << p->Err();

  // 64 hex digits is the length of a SHA-256 digest.
  const std::string image = "quay.io/korvel/site-node@sha256:" + std::string(64, 'a');
  std::string answer = Post(AdminSocket(), "/v1/admin/edge/ignition",
                            R"({"args": {"org": "org_ign", "kind": "gateway", "name": "gw1", )"
                            R"("site": "hq", "image": ")" +
                                image + R"(", "control_url": "https://control.example"}})");
  Result<boost::json::value> v = json::Parse(answer);
  ASSERT_TRUE(v && v->is_object()) << answer;
  ASSERT_TRUE(v->as_object().contains("result")) << answer;
  const boost::json::object& r = v->at("result").as_object();
  EXPECT_EQ(r.at("window").at("day"), "Tue") << answer;
  EXPECT_FALSE(r.contains("site_node")) << "no gate on a control that serves nothing";
  // The image was given in the request, yet it must not come back among the params.
  EXPECT_FALSE(r.at("params").as_object().contains("image"));
  EXPECT_TRUE(edge::ignition::Check(std::string(r.at("ignition").as_string())));
  EXPECT_EQ(r.at("facts").at("partners").as_array().size(), 0u);

  // Same site, image and URL as the accepted request. Since hq exists, the refusal comes from
  // pairing a relay with a site and not from an unknown slug.
  std::string refused = Post(AdminSocket(), "/v1/admin/edge/ignition",
                             R"({"args": {"org": "org_ign", "kind": "relay", "name": "r1", )"
                             R"("site": "hq", "image": ")" +
                                 image + R"(", "control_url": "https://control.example"}})");
  EXPECT_NE(refused.find("a site relay takes no site"), std::string::npos) << refused;

  // The verb holds a space, sent as %20 in the path.
  std::string show =
      Post(AdminSocket(), "/v1/admin/edge/site-node%20show", R"({"args": {"org": "org_ign"}})");
  EXPECT_NE(show.find("this control has no site-node release check configured"), std::string::npos)
      << show;

  // Nothing about releases was seeded, so both lists must be present as [] and neither null nor
  // left out.
  std::string status =
      Post(AdminSocket(), "/v1/admin/release/status", R"({"args": {"org": "org_ign"}})");
  EXPECT_NE(status.find("\"rings\":[]"), std::string::npos) << status;
  EXPECT_NE(status.find("\"failures\":[]"), std::string::npos) << status;
  EXPECT_EQ(p->Interrupt(), 0) << p->Err();
}

}  // namespace edge_ignition_test
}  // namespace korvel::control
