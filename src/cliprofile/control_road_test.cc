// The road a new person takes against the real `korvel control` and
// `korvel signer` on a scratch database: an org made over the operator's
// admin socket, an invite for an Admin, then the profile flows over the
// remote admin listener: init with a software key, sign-up, login, and one
// write whose step-up the profile's prover answers with a passkey.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <cctype>

#include "base/random.h"
#include "cliprofile/init.h"
#include "cliprofile/login.h"
#include "cliprofile/prover.h"
#include "cliprofile/signup.h"
#include "cliprofile/test_flows.h"
#include "control/test_control_fixture.h"
#include "net/client.h"
#include "protocol/codes.h"
#include "store/bootstrap.h"

namespace korvel::cliprofile {
namespace control_road_test {

using control::testing::ControlProcess;

// A loopback port that was free a moment ago.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

class CliprofileControlRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEL_REQUIRE_PG();
    auto t = signer::testing::SwTPM::Start();
    ASSERT_TRUE(t) << t.error().text();
    tpm_ = std::move(*t);
    dir_ = signer::testing::MakeTempDir("korvel-profile-road-");
    name_ = "korvel_proad_" + HexEncode(RandomBytes(4));
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    passkey = std::make_shared<testing::FakeAuthenticator>();
    signInOps().authenticator = passkey->Source(passkey);
  }
  void TearDown() override {
    signInOps() = SignInOps{};
    control_.reset();
    signer_.reset();
    if (!name_.empty() && !store::testing::ServerUrl().empty()) {
      auto c = store::Conn::Connect(Context::Background(), Url(""));
      if (c)
        (void)(*c)->Exec(Context::Background(),
                         "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Url(std::string_view role, bool db = true) const {
    return store::testing::WithUser(store::testing::ServerUrl(), role, db ? name_ : "postgres");
  }
  int Korvel(const std::vector<std::string>& words, const control::testing::Env& env,
             std::string* out) const {
    auto p = ControlProcess::Run(words, dir_, env);
    int code = p->Wait(std::chrono::seconds(120));
    *out = p->Out() + p->Err();
    return code;
  }
  boost::json::value Verb(const std::string& noun, const std::string& verb,
                          const std::string& args) const {
    net::HttpClient hc({.base_url = "http://admin", .unix_socket = dir_ + "/admin.sock"});
    net::ClientRequest req{.method = "POST",
                           .path = "/v1/admin/" + noun + "/" + verb,
                           .body = R"({"args": )" + args + "}"};
    req.headers.Set("Content-Type", "application/json");
    Result<net::Response> got = hc.Do(Context::Background(), req);
    EXPECT_TRUE(got) << got.error().text();
    if (!got) return nullptr;
    boost::json::value v = boost::json::parse(got->body);
    EXPECT_TRUE(v.at("ok").as_bool()) << noun << " " << verb << ": " << got->body;
    return v.at("ok").as_bool() ? v.at("result") : boost::json::value(nullptr);
  }
  void Sql(const std::string& sql) const {
    auto c = store::Conn::Connect(Context::Background(), Url(""));
    ASSERT_TRUE(c) << c.error().text();
    auto done = (*c)->Exec(Context::Background(), sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }

  std::unique_ptr<signer::testing::SwTPM> tpm_;
  std::unique_ptr<signer::testing::SignerHarness> signer_;
  std::unique_ptr<ControlProcess> control_;
  std::string dir_, name_;
  std::shared_ptr<testing::FakeAuthenticator> passkey;
  const Context ctx = Context::Background();
};

TEST_F(CliprofileControlRoad, ANewAdminSignsUpLogsInAndStepsUpAWrite) {
  std::string out;
  {
    auto roles = store::testing::RolesLock::Take();
    ASSERT_TRUE(roles) << roles.error().text();
    control::testing::Env env{{"KORVEL_PROAD_ADMIN", Url("", false)}};
    for (std::string_view role : store::kRoles) {
      std::string var = "KORVEL_PROAD_PW_" + std::string(role);
      for (char& ch : var) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      env[var] = "pw-" + HexEncode(RandomBytes(4));
    }
    ASSERT_EQ(Korvel({"db", "bootstrap", "--admin-url-env", "KORVEL_PROAD_ADMIN",
                      "--password-env-prefix", "KORVEL_PROAD_PW_", "--db", name_},
                     env, &out),
              0)
        << out;
  }
  ASSERT_EQ(Korvel({"db", "migrate", "--migrate-url-env", "KORVEL_PROAD_MIGRATE"},
                   {{"KORVEL_PROAD_MIGRATE", Url("korvel_migrate")}}, &out),
            0)
      << out;
  auto h = signer::testing::SignerHarness::Make(Url("korvel_signer"), *tpm_);
  ASSERT_TRUE(h) << h.error().text();
  signer_ = std::move(*h);
  auto init = signer_->Run({"init"});
  ASSERT_EQ(init.code, 0) << init.out << init.err;
  ASSERT_TRUE(signer_->Start());

  const uint16_t admin_port = FreePort();
  ASSERT_NE(admin_port, 0);
  std::string cfg = R"({"db_url_env": "KORVEL_PROAD_DB", "controller_id": "ctl_test",)"
                    R"( "listen": "127.0.0.1:0", "admin_listen": "127.0.0.1:)" +
                    std::to_string(admin_port) + R"(", "admin_socket": ")" + dir_ +
                    R"(/admin.sock", "signer_socket": ")" + signer_->config.socket +
                    R"(", "rp": {"id": "localhost", "origins": ["https://localhost"]}})";
  ASSERT_TRUE(WriteFileDurable(dir_ + "/control.json", cfg, 0600));
  control_ = ControlProcess::Start(dir_ + "/control.json", dir_,
                                   {{"KORVEL_PROAD_DB", Url("korvel_control")}});
  ASSERT_TRUE(control_->WaitLine("korvel control ctl_test: device API on ")) << control_->Err();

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
  Result<InitResult> made =
      Init(path, InitOptions{.API = fmt::format("http://localhost:{}", admin_port),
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
