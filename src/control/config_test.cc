#include "control/config.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::control {
namespace config_test {

// The decoder's member rules, each on the key it shows.
TEST(ControlConfig, LenientMemberRules) {
  Result<Config> c = DecodeConfig(R"({
    "DB_URL_ENV": "FOLDED",
    "listen": "exact", "LISTEN": "folded after the exact one",
    "Admin_Socket": "first", "ADMIN_SOCKET": "later",
    "signer_socket": "/s", "signer_socket": "/later",
    "controller_id": "ctl_a", "controller_id": null,
    "Urls": ["https://a"], "urls": null,
    "# comment": "ignored", "unknown": {"deep": [1, 2]},
    "Alarms": {"Tunnel_Flaps_Min": 7},
    "legal": {"Statement": {"ID": "signup", "sha256": "ab"}, "docs": [{"Title": "T"}]},
    "registry": null,
    "bug_watch": {"hour": 0}
  })");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->db_url_env, "FOLDED");
  EXPECT_EQ(c->listen, "exact");
  EXPECT_EQ(c->admin_socket, "later");
  EXPECT_EQ(c->signer_socket, "/later");
  EXPECT_EQ(c->controller_id, "");
  EXPECT_TRUE(c->urls.empty());
  ASSERT_TRUE(c->alarms);
  EXPECT_EQ(c->alarms->tunnel_flaps_min, 7);
  ASSERT_TRUE(c->legal);
  EXPECT_EQ(c->legal->statement.id, "signup");
  EXPECT_EQ(c->legal->statement.sha256, "ab");
  ASSERT_EQ(c->legal->docs.size(), 1u);
  EXPECT_EQ(c->legal->docs[0].title, "T");
  EXPECT_FALSE(c->registry);
  EXPECT_FALSE(c->edge);
  ASSERT_TRUE(c->bug_watch);
  EXPECT_EQ(c->bug_watch->hour, 0);  // kept, unlike an absent hour
  Result<Config> absent = DecodeConfig(R"({"bug_watch": {}})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->bug_watch->hour);
}

TEST(ControlConfig, WrongTypesAndBadDocumentsAreErrors) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {R"({"watch_hold_s": "50"})",
       "json: cannot unmarshal string into field Config.watch_hold_s of type int64"},
      {R"({"Alarms": {"tunnel_flaps_min": 1.5}})",
       "json: cannot unmarshal number 1.5 into field AlarmsSection.alarms.tunnel_flaps_min of type "
       "int64"},
      {R"({"tpm_roots": "one.pem"})",
       "json: cannot unmarshal string into field Config.tpm_roots of type []string"},
      {R"({"edge": true})",
       "json: cannot unmarshal bool into field Config.edge of type control.EdgeSection"},
      {R"([])", "json: cannot unmarshal array into value of type control.Config"},
      {R"({"listen": )", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    Result<Config> got = DecodeConfig(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text(), c.err) << c.text;
  }
}

}  // namespace config_test
}  // namespace korvel::control
