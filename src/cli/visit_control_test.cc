// A visit's first sign-in from the command line, against two real `korvel
// control` processes, each with its own database and its own `korvel
// signer`, federated through one loopback registry: the person's home org
// on one, the client org they visit on the other. The client org signs its
// people in with the test identity provider (a scripted browser follows its
// redirects) and admits the home org's people by a sign-in rule; every
// passkey is the lab authenticator's, one file per computer, and the device
// key stands in the TPM's place in this process. The client runs here, as
// `korvel` would; the servers are processes of their own. Needs
// KORVEL_TEST_PG and a lab build.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "auth/testing/idp.h"
#include "base/file.h"
#include "base/test_ids.h"
#include "base/version.h"
#include "cli/test_cli_fixture.h"
#include "cliprofile/login.h"
#include "cliprofile/profile.h"
#include "cliprofile/test_flows.h"
#include "control/test_control_fixture.h"
#include "core/access/admindevice.h"
#include "core/access/removal.h"
#include "core/ports/home_federation.h"
#include "devkey/keystore.h"
#include "grants/test_fed_sides.h"
#include "signin/flow.h"
#include "signin/lab_authenticator.h"

namespace korvel::cli {
namespace visit_control_test {

using grants::testing::Side;

// Both controls and both signers check passkeys for this relying party,
// the host of both admin APIs.
constexpr std::string_view kRP = "localhost";
constexpr std::string_view kClientID = "app-client";
constexpr std::string_view kHomeClientID = "app-home";

// One person on a computer of their own: its HOME, its lab authenticator,
// the profile at home and the visit's profile.
struct Person {
  std::string name, dir, home, visit, lab;
};

class CliVisitControl : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    home_.reset();
    client_.reset();
    reg_.reset();
    tpm_.reset();
    idp_.reset();
  }

  void SetUp() override {
    // What TearDown puts back, kept before anything can stop the set-up.
    for (const char* v :
         {"HOME", "XDG_CONFIG_HOME", "KORVEL_PROFILE", signin::kLabAuthenticatorEnv}) {
      const char* was = std::getenv(v);
      saved_[v] = was ? std::optional<std::string>(was) : std::nullopt;
    }
    tpm_opener_ = devkey::TPMOpener;
    key_check_ = devkey::KeyCheck;
    KORVEL_REQUIRE_PG();
    if (!signin::LabBuild()) GTEST_SKIP() << "the lab passkey isn't in this build";
    if (!client_) {
      ASSERT_NO_FATAL_FAILURE(Sides());
    }
    char tmpl[] = "/tmp/korvel-visit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::unsetenv("KORVEL_PROFILE");
    SetProcessEntry(testing::Entry);
    devkey::TPMOpener = [this](std::string_view name,
                               bool create) -> Result<std::shared_ptr<devkey::DeviceKey>> {
      auto it = keys_.find(std::string(name));
      if (it == keys_.end()) {
        if (!create) return Fail(devkey::kErrNoSuchKey);
        it = keys_.emplace(std::string(name), ++seeds_).first;
      }
      return std::make_shared<cliprofile::testing::SoftDeviceKey>(it->second);
    };
    devkey::KeyCheck = devkey::CheckKey;
    auto steps = std::make_shared<cliprofile::testing::TestSignIn>();
    steps->sso = [this](const std::string& issuer, const std::string& client_id,
                        const std::string& scope,
                        const std::string& hint) -> cliprofile::SSOSignIn {
      auto f = std::make_shared<signin::Flow>();
      f->sso = signin::SSO{issuer, client_id, scope};
      f->hint = hint;
      f->open = browser_.Opener();
      return f;
    };
    cliprofile::SetSignInOps(steps);
  }

  void TearDown() override {
    browser_.Wait();
    cliprofile::SetSignInOps(nullptr);
    devkey::TPMOpener = tpm_opener_;
    devkey::KeyCheck = key_check_;
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // The home and the client org, each on its control with the remote admin
  // listener; the client org admits the home's people as Admins through
  // its identity provider, holds carried statements for 5 minutes and
  // decides its visitors' computers from what their requests carry.
  static void Sides() {
    auto t = tpm::testing::SwTPM::Start();
    ASSERT_TRUE(t) << t.error().text();
    tpm_ = std::move(*t);
    reg_ = std::make_unique<core::testing::FakeRegistry>();
    reg_->Genesis(false);
    idp_ = std::make_unique<auth::testing::TestIdp>();
    idp_->Publish({&idp_->token_key()});
    auto side = [](std::string_view name, std::string controller,
                   std::string& api) -> std::unique_ptr<Side> {
      const uint16_t port = control::testing::FreePort();
      EXPECT_NE(port, 0);
      api = fmt::format("http://localhost:{}", port);
      auto s = std::make_unique<Side>();
      Status made = grants::testing::MakeSide(
          *s, name, *reg_, *tpm_, owner_,
          {.controller = std::move(controller),
           .more = fmt::format(R"(, "admin_listen": "127.0.0.1:{}",)"
                               R"( "rp": {{"id": "{}", "origins": ["https://{}"]}},)"
                               R"( "invite_v2": true)",
                               port, kRP, kRP)});
      EXPECT_TRUE(made) << made.error().text();
      if (!made) return nullptr;
      // The signer checks the home passkey over a home proof for the
      // relying party the profiles use, and a client org's first-use note
      // against the registry.
      s->signer->Stop();
      s->signer->config.rp = {.id = std::string(kRP), .origins = {"https://" + std::string(kRP)}};
      {
        auto lock = reg_->Lock();
        s->signer->config.registry =
            signer::RegistryConfig{.root_pub = B64UrlEncode(reg_->log.root->Public().Raw),
                                   .delegations = reg_->log.delegations};
      }
      Status restarted = s->signer->Start();
      EXPECT_TRUE(restarted) << restarted.error().text();
      return restarted ? std::move(s) : nullptr;
    };
    std::unique_ptr<Side> home = side("home", "ctl_home", home_api_);
    ASSERT_TRUE(home);
    std::unique_ptr<Side> client = side("client", "ctl_client", client_api_);
    ASSERT_TRUE(client);
    // The home signs its people in with the same provider, under a client
    // id of its own: so it knows the identity the client org's sign-in names.
    ASSERT_TRUE(home->Sql(fmt::format(
        "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) VALUES ('{}', "
        "'r-home', '{}', '{}', 'group-a', 'admin')",
        home->org, idp_->base(), kHomeClientID)));
    ASSERT_TRUE(client->Script(fmt::format(
        "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role, home_org) "
        "VALUES ('{0}', 'r-visit', '{1}', '{2}', 'group-a', 'admin', '{3}');"
        "INSERT INTO org_settings (org_id, key, value) VALUES ('{0}', 'home_approval_ttl', "
        "'\"5m\"');"
        "UPDATE instance SET home_approval_source = 'carried', home_audit_clean = '{4}'",
        client->org, idp_->base(), kClientID, home->org, kRelease)));
    // Control reads the instance's source on its first use and keeps it a
    // while: a start after the change decides by it from the first request.
    client->control.reset();
    client->control = control::testing::ControlProcess::Start(
        client->dir + "/control.json", client->dir,
        {{control::testing::kDBEnv, client->db->control_url}});
    ASSERT_TRUE(client->control->WaitLine("korvel control ctl_client: device API on"))
        << client->control->Err();
    home_ = std::move(home);
    client_ = std::move(client);
  }

  // The computer p works on from now: its HOME and its passkeys.
  void At(const Person& p) {
    ::setenv("HOME", (p.dir + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (p.dir + "/config").c_str(), 1);
    ::setenv(signin::kLabAuthenticatorEnv, p.lab.c_str(), 1);
  }

  // A person of the home org: invited by the operator as an Admin, signed
  // up from the invite with a TPM key and the home's SSO, the computer
  // approved by the Owner, and signed in at home with the passkey the
  // sign-up made.
  void HomePerson(Person& p, const std::string& name) {
    p.name = name;
    p.dir = dir_ + "/" + name;
    std::filesystem::create_directories(p.dir);
    p.home = p.dir + "/home.json";
    p.visit = p.dir + "/visit.json";
    p.lab = p.dir + "/lab.json";
    At(p);
    SignsInAs(name);
    std::string invited = control::testing::AdminPost(
        home_->dir + "/admin.sock", "/v1/admin/user/invite",
        fmt::format(
            R"({{"args": {{"org": "{0}", "role": "admin", "name": "{1}", "handle": "{1}"}}}})",
            home_->org, name));
    boost::json::value v = boost::json::parse(invited);
    ASSERT_TRUE(v.at("ok").as_bool()) << invited;
    const std::string code(v.at("result").at("invite").as_string());
    testing::Outcome init = testing::Exec(
        {"profile", "init", "--profile", p.home, "--api", home_api_, "--aud", "ctl_home", "--org",
         home_->org, "--key", "tpm", "--rp-origin", "https://" + std::string(kRP), "--sso-issuer",
         idp_->base(), "--sso-client-id", std::string(kHomeClientID)});
    ASSERT_EQ(init.code, 0) << init.out << init.err;
    const std::string kid(boost::json::parse(init.out).at("result").at("kid").as_string());
    testing::Outcome up = testing::Exec({"signup", "--profile", p.home, "--invite", code, "--name",
                                         name, "--device-name", "laptop", "--sso"});
    ASSERT_EQ(up.code, 0) << up.out << up.err;
    // Not by the operator, whose invite it came from: by the org's Owner.
    Status approved =
        core::SetAdminDevice(*home_->core, Context::Background(), ParsedOrg(home_->org),
                             ParsedKey(kid), "approved", "user:usr_owner");
    ASSERT_TRUE(approved) << approved.error().text();
    testing::Outcome in = testing::Exec({"login", "--profile", p.home});
    ASSERT_EQ(in.code, 0) << in.out << in.err;
  }

  // The identity provider signs in the person named.
  static void SignsInAs(const std::string& name) {
    auth::testing::SignInKnobs k;
    k.shape = [name](boost::json::object& id, boost::json::object&) {
      id["sub"] = "idp-" + name;
      id["email"] = name + "@client.example";
      id["name"] = name;
    };
    idp_->SetSignIn(std::move(k));
  }

  // The visit's profile of p for the client org, made from p's home profile.
  void VisitProfile(const Person& p) {
    testing::Outcome init = testing::Exec(
        {"profile", "init", "--profile", p.visit, "--home", p.home, "--org", client_->org, "--api",
         client_api_, "--aud", "ctl_client", "--sso-issuer", idp_->base(), "--sso-client-id",
         std::string(kClientID), "--rp-origin", "https://" + std::string(kRP)});
    ASSERT_EQ(init.code, 0) << init.out << init.err;
    boost::json::value v = boost::json::parse(init.out);
    EXPECT_EQ(v.at("result").at("home").as_string(), std::filesystem::canonical(p.home).string());
  }

  // The sign counts of p's lab passkeys, by credential id as the file keeps
  // it.
  static std::map<std::string, int64_t> Passkeys(const Person& p) {
    std::map<std::string, int64_t> out;
    Result<std::string> text = ReadFile(p.lab);
    if (!text) return out;
    boost::json::value v = boost::json::parse(*text);
    for (const auto& c : v.at("credentials").as_array())
      out[std::string(c.at("id").as_string())] = c.at("counter").to_number<int64_t>();
    return out;
  }

  std::string dir_;
  auth::testing::ScriptedBrowser browser_;
  std::map<std::string, uint8_t> keys_;
  static inline uint8_t seeds_ = 100;  // device keys stay apart across tests
  std::map<std::string, std::optional<std::string>> saved_;
  devkey::Opener tpm_opener_;
  devkey::Checker key_check_;

  static inline std::unique_ptr<tpm::testing::SwTPM> tpm_;
  static inline std::unique_ptr<core::testing::FakeRegistry> reg_;
  static inline std::unique_ptr<auth::testing::TestIdp> idp_;
  static inline auth::testing::SoftAuthenticator owner_{"ES256"};
  static inline std::unique_ptr<Side> home_, client_;
  static inline std::string home_api_, client_api_;
};

// The first login of a visit's profile runs the visit (the client's SSO, a
// new passkey, the home passkey over the home proof, the home's voucher),
// then signs in with the new passkey; the next admin call carries the home
// statement and the client control takes it.
TEST_F(CliVisitControl, FirstSignInThenACallCarryingTheHomeStatement) {
  Person ada;
  ASSERT_NO_FATAL_FAILURE(HomePerson(ada, "ada"));
  ASSERT_NO_FATAL_FAILURE(VisitProfile(ada));
  const std::map<std::string, int64_t> at_home = Passkeys(ada);
  ASSERT_EQ(at_home.size(), 1u);

  testing::Outcome in =
      testing::Exec({"login", "--profile", ada.visit, "--name", "Ada", "--device-name", "laptop"});
  ASSERT_EQ(in.code, 0) << in.out << in.err;
  const std::string iss = idp_->base();
  EXPECT_EQ(in.err, fmt::format("Now a new passkey for {0}: this terminal asks you to set its "
                                "PIN.\n"
                                "Opening your browser to sign in with {1}\n"
                                "Visiting from your home org {2}: this terminal asks for your PIN "
                                "for your passkey there.\n"
                                "Your home org vouched for this computer. Signing in with the new "
                                "passkey: this terminal asks for its PIN.\n"
                                "Signing in to Korvel: this terminal asks for your PIN.\n"
                                "Opening your browser to sign in with {1}\n",
                                client_->org, iss, home_->org));
  boost::json::value answer = boost::json::parse(in.out);
  EXPECT_EQ(in.out.find('\n'), in.out.size() - 1) << "one compact line";
  EXPECT_TRUE(answer.at("ok").as_bool()) << in.out;
  EXPECT_EQ(answer.at("result").at("session").as_string(), "(stored in the profile)");

  // The visiting account: the home's person, the client's SSO identity and
  // the new passkey, which the visit's profile pins.
  const std::string home_user = home_->Value(fmt::format(
      "SELECT id FROM users WHERE home_org = '{}' AND display_name = 'ada'", home_->org));
  const std::string visitor = client_->Value(fmt::format(
      "SELECT id FROM users WHERE home_org = '{}' AND home_sub = '{}'", home_->org, home_user));
  ASSERT_TRUE(visitor.starts_with("usr")) << visitor;
  EXPECT_EQ(client_->Value(fmt::format("SELECT ident FROM users WHERE id = '{}'", visitor)),
            "ada@client.example");
  EXPECT_EQ(
      client_->Value(fmt::format(
          "SELECT issuer || ' ' || subject FROM user_identities WHERE user_id = '{}'", visitor)),
      iss + " idp-ada");
  Result<cliprofile::Profile> v = cliprofile::Load(ada.visit);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(client_->Value(fmt::format(
                "SELECT encode(credential_id, 'hex') FROM passkeys WHERE user_id = '{}'", visitor)),
            HexEncode(v->PasskeyID));
  EXPECT_FALSE(v->session.empty());
  ASSERT_TRUE(v->SSO);
  EXPECT_EQ(v->SSO->issuer, iss);
  EXPECT_EQ(v->SSO->client_id, kClientID);
  ASSERT_TRUE(v->Home);
  EXPECT_EQ(v->Home->org, home_->org);
  // The home passkey confirmed the home proof; the new one was made (its
  // first count) and signed in once.
  const std::map<std::string, int64_t> after = Passkeys(ada);
  ASSERT_EQ(after.size(), 2u);
  for (const auto& [id, count] : after)
    EXPECT_EQ(count, at_home.contains(id) ? at_home.at(id) + 1 : 2) << id;

  // An admin write of the visit's profile: the device's approval comes from
  // the carried statement, whose clip the client reports and the home
  // profile keeps.
  testing::Outcome call =
      testing::Exec({"site", "add", "--name", "branch", "--profile", ada.visit});
  ASSERT_EQ(call.code, 0) << call.out << call.err << client_->control->Err();
  EXPECT_EQ(
      client_->Value(fmt::format(
          "SELECT count(*) FROM sites WHERE org_id = '{}' AND slug = 'branch'", client_->org)),
      "1");
  Result<cliprofile::Profile> home = cliprofile::Load(ada.home);
  ASSERT_TRUE(home) << home.error().text();
  ASSERT_TRUE(home->Statement);
  EXPECT_FALSE(home->Statement->env.empty());
  EXPECT_EQ(home->ClipMS, 300'000);

  // Signed in, the visit's profile runs no second visit.
  testing::Outcome again = testing::Exec({"login", "--profile", ada.visit});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(again.err.find("Visiting"), std::string::npos) << again.err;
  EXPECT_EQ(Passkeys(ada).size(), 2u);
}

// A person the home has removed: the home refuses the voucher, the visit
// stops there with the new passkey removed, and the client org keeps
// nothing of it.
TEST_F(CliVisitControl, AHomeThatRemovedThePersonDoesntVouch) {
  Person bo;
  ASSERT_NO_FATAL_FAILURE(HomePerson(bo, "bo"));
  const std::string home_user = home_->Value(fmt::format(
      "SELECT id FROM users WHERE home_org = '{}' AND display_name = 'bo'", home_->org));
  core::RemoveOutcome removed = core::RemovePerson(*home_->core, Context::Background(),
                                                   {home_->org}, home_user, "operator:local");
  ASSERT_TRUE(removed.status) << removed.status.error().text();
  ASSERT_NO_FATAL_FAILURE(VisitProfile(bo));
  const std::string audit_before = client_->Value("SELECT count(*) FROM audit");

  testing::Outcome in =
      testing::Exec({"login", "--profile", bo.visit, "--name", "Bo", "--device-name", "laptop"});
  EXPECT_EQ(in.code, 1) << in.out << in.err;
  EXPECT_EQ(
      in.out,
      "{\"ok\":false,\"error\":\"your home didn't vouch for this visit: unauthenticated: sign "
      "in again (session_revoked) (session_revoked)\",\"code\":\"error\"}\n");
  EXPECT_EQ(client_->Value(fmt::format("SELECT count(*) FROM users WHERE home_org = '{}' AND "
                                       "(home_sub = '{}' OR ident = 'bo@client.example')",
                                       home_->org, home_user)),
            "0");
  EXPECT_EQ(client_->Value("SELECT count(*) FROM audit"), audit_before);
  EXPECT_EQ(Passkeys(bo).size(), 1u) << "the new passkey is removed again";
  Result<cliprofile::Profile> v = cliprofile::Load(bo.visit);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE(v->PasskeyID.empty());
  EXPECT_TRUE(v->session.empty());
}

}  // namespace visit_control_test
}  // namespace korvel::cli
