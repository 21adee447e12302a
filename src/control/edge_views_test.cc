// The edge views through the real `korvel control`'s operator socket: the
// hosts, an org's placements, the rollouts and one rollout's status.
#include <gtest/gtest.h>

#include <string>

#include "control/test_control_fixture.h"
#include "net/client.h"
#include "store/conn.h"

namespace korvel::control {
namespace edge_views_test {

using testing::ControlRoleTest;
constexpr auto Post = testing::AdminPost;

// Works in two halves against one running control: first the views of a seeded host and placement,
// then the rollout views before and after a rollout row appears. Control isn't restarted in
// between, so the second half also shows that a row written by another connection reaches the next
// request.
TEST_F(ControlRoleTest, EdgeViewsThroughTheOperatorSocket) {
  auto conn = store::Conn::Connect(Context::Background(), db_->admin_url);
  ASSERT_TRUE(conn) << conn.error().text();
  // Statements joined by ";" run one at a time.
  auto sql = [&](const std::string& text) {
    // Cuts at ";INSERT" and not at every semicolon, so a lone semicolon inside a value would
    // survive. For "INSERT a;INSERT b" the first piece is [0, 8) and the next starts at 9, past
    // the semicolon. The last piece ends at the text's size, which puts at beyond it and ends the
    // loop.
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(";INSERT", at);
      end = end == std::string::npos ? text.size() : end;
      auto r = (*conn)->Exec(Context::Background(), text.substr(at, end - at));
      ASSERT_TRUE(r) << r.error().text() << "\n" << text.substr(at, end - at);
      at = end + 1;
    }
  };
  const std::string host = "dev_0000000000000000000000EV01";
  const std::string plc = "plc_0000000000000000000000EV01";
  // Two orgs on purpose: evop owns the host, while evt owns the placement and the port on it. Port
  // 4200 must agree between edge_ports and edge_placements and lies in the host's range 4200 to
  // 4299. The host's instances report names the placement's id, which ties the two together in the
  // placements view.
  sql("INSERT INTO org_handles (org_id, handle) VALUES ('org_evop', 'evop'), ('org_evt', 'evt');"
      "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
      "('org_evop', 'evop', 'Op', 'fd00:e1::/48'), ('org_evt', 'evt', 'T', 'fd00:e2::/48');"
      "INSERT INTO generations (org_id) VALUES ('org_evop'), ('org_evt');"
      "INSERT INTO identity_keys (kid, alg, pub) VALUES "
      "('kaaaaaaaaaaaaaaaaaaaaaaaaev', 'ed25519', '\\x01');"
      "INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v4, port_lo, port_hi, cap, "
      "instances) VALUES ('" +
      host +
      "', 'org_evop', 'kaaaaaaaaaaaaaaaaaaaaaaaaev', 'lighthouse', '198.51.100.9', 4200, 4299, 4, "
      "'[{\"placement\": \"" +
      plc +
      "\", \"state\": \"running\"}]');"
      "INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('" +
      host +
      "', 4200, 'org_evt', 'lighthouse');"
      "INSERT INTO edge_placements (id, org_id, host_id, kind, name, port, v6_addr, image) VALUES "
      "('" +
      plc + "', 'org_evt', '" + host +
      "', 'lighthouse', 'lighthouse-evt-00000ev01', 4200, 'fd00:e2::9', 'sha256:" +
      std::string(64, 'a') + "')");

  auto p = Start(BaseConfig());
  ASSERT_TRUE(p->WaitLine("korvel control ctl_test: device API on")) << p->Err();

  std::string hosts = Post(AdminSocket(), "/v1/admin/edge/hosts", "{}");
  // The org shown is the host's owner, not evt, whose placement runs there.
  EXPECT_NE(hosts.find("\"device\":\"" + host + "\",\"org\":\"org_evop\""), std::string::npos)
      << hosts;
  // The closing brace keeps a count such as 10 from matching.
  EXPECT_NE(hosts.find("\"placements\":1}"), std::string::npos) << hosts;

  std::string placements =
      Post(AdminSocket(), "/v1/admin/edge/placements", R"({"args": {"org": "org_evt"}})");
  EXPECT_NE(placements.find("\"id\":\"" + plc + "\""), std::string::npos) << placements;
  // The underlay combines two rows: the host's public_v4 and the placement's port.
  EXPECT_NE(placements.find("\"addr\":\"fd00:e2::9\",\"underlay\":[\"198.51.100.9:4200\"]"),
            std::string::npos)
      << placements;
  // Pending holds together with the running instance checked next: the host's report alone doesn't
  // clear it.
  EXPECT_NE(placements.find("\"pending\":true"), std::string::npos) << placements;
  EXPECT_NE(placements.find("\"instance\":{\"placement\":\"" + plc + "\",\"state\":\"running\"}"),
            std::string::npos)
      << placements;

  // Trailing newlines are cut off and the rest compared whole, which shows that an empty list
  // leaves out the result member entirely.
  std::string empty = Post(AdminSocket(), "/v1/admin/edge/rollout", "{}");
  EXPECT_EQ(empty.substr(0, empty.find_last_not_of("\n") + 1), R"({"ok":true})")
      << "no rollouts: a null list";
  std::string none = Post(AdminSocket(), "/v1/admin/edge/rollout%20status", "{}");
  EXPECT_NE(none.find("no rollout yet"), std::string::npos) << none;

  // This digest (all b) differs from the seeded placement's image (all a), so the status below
  // counts that one placement as not done: 0 of 1. The batch of 5 expected in the list isn't set
  // by this insert.
  sql("INSERT INTO edge_rollouts (digest, state, started_by) VALUES ('sha256:" +
      std::string(64, 'b') + "', 'running', 'operator:local')");
  std::string list = Post(AdminSocket(), "/v1/admin/edge/rollout", "{}");
  EXPECT_NE(list.find("\"state\":\"running\",\"batch\":5,\"started_by\":\"operator:local\""),
            std::string::npos)
      << list;
  std::string status = Post(AdminSocket(), "/v1/admin/edge/rollout%20status", "{}");
  EXPECT_NE(status.find("\"progress\":{\"done\":0,\"total\":1,\"in_flight\":0}"), std::string::npos)
      << status;
  // Here in_flight is a list, while inside progress it is a count.
  EXPECT_NE(status.find("\"in_flight\":[],\"held\":[],\"failed\":[]"), std::string::npos) << status;
  EXPECT_EQ(p->Interrupt(), 0) << p->Err();
}

}  // namespace edge_views_test
}  // namespace korvel::control
