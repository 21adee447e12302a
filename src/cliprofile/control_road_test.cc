// The road a new person takes against the real `korvel control` and
// `korvel signer` on a scratch database: an org made over the operator's
// admin socket, an invite for an Admin, then the profile flows over the
// remote admin listener: init with a software key, sign-up, login, and one
// write whose step-up the profile's prover answers with a passkey.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/encoding.h"
#include "cliprofile/init.h"
#include "cliprofile/login.h"
#include "cliprofile/prover.h"
#include "cliprofile/signup.h"
#include "cliprofile/test_flows.h"
#include "control/test_control_fixture.h"
#include "protocol/codes.h"

namespace korvel::cliprofile {
namespace control_road_test {

// The control road with the profile's sign-in set up: profiles under the
// test's directory and a software passkey authenticator.
class CliprofileControlRoad : public control::testing::RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    passkey = std::make_shared<testing::FakeAuthenticator>();
    auto steps = std::make_shared<testing::TestSignIn>();
    steps->authenticator = passkey->Source(passkey);
    SetSignInOps(steps);
  }
  void TearDown() override {
    SetSignInOps(nullptr);
    RoadTest::TearDown();
  }

  std::shared_ptr<testing::FakeAuthenticator> passkey;
  const Context ctx = Context::Background();
};

TEST_F(CliprofileControlRoad, ANewAdminSignsUpLogsInAndStepsUpAWrite) {
  const std::string api = StartPeopleRoad();
  ASSERT_FALSE(api.empty());

  // The operator makes the org; an invite for an Admin stands in for the
  // invite verb, which this build doesn't carry yet.
  boost::json::value org_v =
      Verb("org", "create", R"({"handle": "road", "no_owner_invite": true})");
  ASSERT_TRUE(org_v.is_object()) << org_v;
  const std::string org(org_v.at("id").as_string());
  const std::string code = protocol::GenerateCode();
  Sql(fmt::format(
      "INSERT INTO user_invites (org_id, hash, role, created_by, expires_at, display_name, "
      "handle) VALUES ('{}', '\\x{}', 'admin', 'operator', now() + interval '1 hour', 'Ann', "
      "'ann')",
      org, HexEncode(*protocol::HashCode(code))));

  const std::string path = dir_ + "/ann.json";
  Result<InitResult> made = Init(path, InitOptions{.API = api,
                                                   .Aud = "ctl_test",
                                                   .Org = org,
                                                   .Key = "software",
                                                   .RPOrigin = "https://localhost"});
  ASSERT_TRUE(made) << made.error().text();
  SignupOptions so{.Invite = code, .Name = "Ann", .DeviceName = "desk"};
  Result<SignupResult> up = Signup(ctx, path, nullptr, nullptr, nullptr, so);
  ASSERT_TRUE(up) << up.error().text();
  ASSERT_TRUE(up->Resp.ok) << up->Resp.code << ": " << up->Resp.error;
  Result<adminclient::Response> in = Login(ctx, path, nullptr, nullptr, nullptr, {.NoSSO = true});
  ASSERT_TRUE(in) << in.error().text();
  ASSERT_TRUE(in->ok) << in->code << ": " << in->error;

  // An Admin approves the computer's key; the org keeps no write window.
  Sql(fmt::format("UPDATE admin_devices SET status = 'approved' WHERE kid = '{}'", made->kid));
  Sql(fmt::format(
      "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'write_window', '\"0\"')", org));

  Result<Profile> p = Load(path);
  ASSERT_TRUE(p);
  Result<adminclient::Client> client = p->Client();
  ASSERT_TRUE(client) << client.error().text();
  int confirms = 0;
  Prompt prompt{.Confirm = [&](const Context&, const adminclient::StepUpTicket&) -> Status {
    confirms++;
    return Ok();
  }};
  Result<adminclient::Answer> wrote = client->CallStepUp(
      ctx, "org", "ring",
      adminclient::Request{.args = adminclient::ArgsOf({{"org", org.c_str()}, {"ring", "early"}})},
      Prover(*p, path, prompt));
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_TRUE(wrote->resp.ok) << wrote->resp.code << ": " << wrote->resp.error;
  EXPECT_EQ(confirms, 1);
  ASSERT_TRUE(p->Keep(path, *client));
}

}  // namespace control_road_test
}  // namespace korvel::cliprofile
