// `korvel org standup` against the real `korvel control` and `korvel
// signer` on a scratch database, over control's remote admin listener,
// with a profile made by the sign-up road and the lab passkey answering
// the step-ups (each prompt counted): a dry run, the run in two batches,
// a run that finds nothing left, the report modes, and the verification
// after one write was undone. Needs KORVEL_TEST_PG and a lab build.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "cli/profile.h"
#include "cli/test_cli_fixture.h"
#include "cli/test_standup.h"
#include "cliprofile/init.h"
#include "cliprofile/login.h"
#include "cliprofile/prover.h"
#include "cliprofile/signup.h"
#include "control/test_control_fixture.h"
#include "protocol/codes.h"
#include "signin/lab_authenticator.h"
#include "v0read/testing/readfile.h"

namespace korvel::cli {
namespace orgstandup_control_test {

namespace bj = boost::json;

class StandupControl : public control::testing::RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!signin::LabBuild()) GTEST_SKIP() << "the lab passkey isn't in this build";
    SetProcessEntry(testing::Entry);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    ::setenv(signin::kLabAuthenticatorEnv, (dir_ + "/lab.json").c_str(), 1);
    for (const char* v : {"KORVEL_PROFILE", "KORVEL_ADMIN_SOCKET", "KORVEL_SSO_TOKEN"})
      ::unsetenv(v);
    // The profile's own prover over the lab passkey (a software-key
    // profile has no platform one), each prompt counted.
    proverSource() = [this](const cliprofile::Profile& p, const std::string& path, std::FILE*) {
      cliprofile::Prompt prompt{
          .Confirm = [this](const Context&, const adminclient::StepUpTicket&) -> Status {
            ++prompts;
            return Ok();
          }};
      return cliprofile::Prover(p, path, prompt);
    };
  }
  void TearDown() override {
    proverSource() = platformProver;
    ::unsetenv(signin::kLabAuthenticatorEnv);
    RoadTest::TearDown();
  }

  // The road to a signed-in Admin of a migrated org "mig" with the read's
  // range; the profile's path.
  std::string SignedInAdmin() {
    const std::string api = StartPeopleRoad();
    if (HasFailure() || api.empty()) return "";
    bj::value made =
        Verb("org", "create",
             R"({"handle": "mig", "no_owner_invite": true, "v4_prefix": "10.1.0.0/16"})");
    if (!made.is_object()) return "";
    org = std::string(made.at("id").as_string());
    // The operator records the migration and an Admin's invite; the org
    // keeps no write window.
    const std::string code = protocol::GenerateCode();
    Sql(fmt::format(
        "INSERT INTO org_settings (org_id, key, value) VALUES ('{0}', 'migrated_from', '\"v0\"'), "
        "('{0}', 'write_window', '\"0\"')",
        org));
    Sql(fmt::format(
        "INSERT INTO user_invites (org_id, hash, role, created_by, expires_at, display_name, "
        "handle) VALUES ('{}', '\\x{}', 'admin', 'operator', now() + interval '1 hour', 'Ann', "
        "'ann')",
        org, HexEncode(*protocol::HashCode(code))));
    const std::string path = dir_ + "/ann.json";
    Result<cliprofile::InitResult> init = cliprofile::Init(path, {.API = api,
                                                                  .Aud = "ctl_test",
                                                                  .Org = org,
                                                                  .Key = "software",
                                                                  .RPOrigin = "https://localhost"});
    EXPECT_TRUE(init) << init.error().text();
    if (!init) return "";
    Result<cliprofile::SignupResult> up =
        cliprofile::Signup(ctx, path, nullptr, nullptr, nullptr,
                           {.Invite = code, .Name = "Ann", .DeviceName = "desk"});
    EXPECT_TRUE(up && up->Resp.ok) << (up ? up->Resp.error : up.error().text());
    Result<adminclient::Response> in =
        cliprofile::Login(ctx, path, nullptr, nullptr, nullptr, {.NoSSO = true});
    EXPECT_TRUE(in && in->ok) << (in ? in->error : in.error().text());
    Sql(fmt::format("UPDATE admin_devices SET status = 'approved' WHERE kid = '{}'", init->kid));
    return path;
  }

  int64_t Count(const std::string& table) {
    auto c = store::Conn::Connect(Context::Background(), Url(""));
    EXPECT_TRUE(c);
    if (!c) return -1;
    auto rows = (*c)->Query(Context::Background(),
                            "SELECT count(*) FROM " + table + " WHERE org_id = '" + org + "'");
    EXPECT_TRUE(rows) << rows.error().text();
    int64_t n = -1;
    if (rows && rows->Next()) {
      EXPECT_TRUE(rows->Scan(&n));
    }
    return n;
  }

  std::string org;
  int prompts = 0;
  const Context ctx = Context::Background();
};

}  // namespace orgstandup_control_test

using namespace orgstandup_control_test;

TEST_F(StandupControl, AMigratedOrgStoodUpThroughTheVerbs) {
  std::string profile = SignedInAdmin();
  ASSERT_FALSE(profile.empty());
  // 15 migrating devices: one profile, two tags, two probe rules and 16
  // reservations make 21 writes, so two prompts, the second for one write.
  bj::object file = v0read::testing::ValidRead();
  for (int i = 0; i < 13; ++i)
    file["devices"].as_array().push_back(
        v0read::testing::Device(fmt::format("10.1.1.{}", i + 1), fmt::format("host-{}", i)));
  // The zone "user" takes no profile ports here: the devices carry none,
  // the NAT row's profile is still set.
  for (bj::value& dev : file["devices"].as_array()) dev.as_object()["profiles"] = bj::array{};
  v0read::testing::Counts(file);
  const std::string from = dir_ + "/read.json";
  std::ofstream(from) << v0read::testing::Text(file);
  auto cmd = [&](Words more) {
    Words w{"org", "standup", "--from", from, "--org", "mig", "--profile", profile};
    w.insert(w.end(), more.begin(), more.end());
    return w;
  };
  const Words probe{"--probe-host", "probe", "--probe-v4", "10.1.0.200", "--probe-port", "8080"};
  auto with = [&](Words more) {
    more.insert(more.begin(), probe.begin(), probe.end());
    return cmd(more);
  };

  // The dry run: the plan and its two prompts, nothing asked or written.
  testing::Outcome dry = testing::Exec(with({"--dry-run"}));
  ASSERT_EQ(dry.code, 0) << dry.out << dry.err;
  bj::value d = testing::Answered(dry);
  EXPECT_EQ(d.at("result").at("passkey_prompts"), 2);
  EXPECT_EQ(d.at("result").at("plan").at("writes").as_array().size(), 21u);
  EXPECT_EQ(d.at("result").at("dry_run"), true);
  EXPECT_EQ(prompts, 0);
  EXPECT_EQ(Count("reservations"), 0);

  // The run: every write done, one prompt per batch.
  testing::Outcome ran = testing::Exec(with({}));
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  bj::value r = testing::Answered(ran);
  EXPECT_EQ(r.at("result").at("ran").as_array().size(), 21u);
  for (const bj::value& item : r.at("result").at("ran").as_array())
    EXPECT_EQ(item.at("status"), "done") << item;
  EXPECT_EQ(prompts, 2);
  EXPECT_EQ(Count("reservations"), 16);
  EXPECT_NE(ran.err.find("Passkey 2 of 2 (the last one)"), std::string::npos) << ran.err;

  // Again: nothing left to write, no prompt, the parity shown.
  testing::Outcome again = testing::Exec(with({"--json"}));
  ASSERT_EQ(again.code, 0) << again.out;
  bj::value a = testing::Answered(again);
  EXPECT_EQ(a.at("result").at("plan").at("writes").as_array().size(), 0u);
  EXPECT_EQ(a.at("result").at("dry_run"), false);
  EXPECT_TRUE(a.at("result").at("infra").is_object());
  EXPECT_EQ(prompts, 2);

  // --status needs no probe: every reservation open, none missing.
  testing::Outcome st = testing::Exec(cmd({"--status"}));
  ASSERT_EQ(st.code, 0) << st.out;
  bj::value s = testing::Answered(st);
  EXPECT_EQ(s.at("result").at("open"), 16);
  EXPECT_EQ(s.at("result").at("claimed"), 0);
  EXPECT_EQ(s.at("result").at("read_without_reservation"), bj::array{});
  EXPECT_EQ(s.at("result").at("shared_hostnames"), bj::array{});

  // --verify counts what is left: nothing to write, no conflict; the parity
  // of the infrastructure the read describes (sites, NAT, gateways) still
  // differs, so the stand-up doesn't pass yet.
  testing::Outcome v = testing::Exec(with({"--verify"}));
  bj::value vv = testing::Answered(v);
  std::string text(vv.at("error").as_string());
  EXPECT_TRUE(text.starts_with("not stood up: 0 writes left, 0 conflicts, ")) << text;
  EXPECT_EQ(v.code, 2);
  const bj::object& diff = vv.at("result").at("policy_diff").as_object();
  EXPECT_EQ(text, fmt::format("not stood up: 0 writes left, 0 conflicts, {} unexpected "
                              "differences, {} infrastructure differences",
                              diff.at("unexpected").as_int64(),
                              diff.at("infra").at("differences").as_array().size()));

  // One write undone: the verification counts it, and a run puts it back
  // with one prompt.
  Sql(fmt::format("DELETE FROM firewall_rules WHERE org_id = '{}' AND id = 'cutover-probe-icmp'",
                  org));
  testing::Outcome undone = testing::Exec(with({"--verify"}));
  EXPECT_EQ(undone.code, 2);
  EXPECT_TRUE(std::string(testing::Answered(undone).at("error").as_string())
                  .starts_with("not stood up: 1 writes left, 0 conflicts, "))
      << undone.out;

  // After the window, the probe's rule still there is a leftover.
  testing::Outcome after = testing::Exec(cmd({"--policy-diff", "--after-window"}));
  EXPECT_EQ(after.code, 2) << after.out;
  bj::value af = testing::Answered(after);
  EXPECT_EQ(af.at("ok"), false);
  const bj::array& left = af.at("result").at("probe_leftover").as_array();
  EXPECT_NE(std::find_if(left.begin(), left.end(),
                         [](const bj::value& l) {
                           return std::string_view(l.as_string()).find("cutover-probe-tcp") !=
                                  std::string_view::npos;
                         }),
            left.end())
      << bj::serialize(left);

  testing::Outcome mend = testing::Exec(with({}));
  ASSERT_EQ(mend.code, 0) << mend.out;
  EXPECT_EQ(testing::Answered(mend).at("result").at("ran").as_array().size(), 1u);
  EXPECT_EQ(prompts, 3);
}

}  // namespace korvel::cli
