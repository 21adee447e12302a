// Test-only: both sides of a visit, each a real `korvel control` with its
// own database and its own `korvel signer`, federated through one loopback
// registry: the person's home org on one, the client org they visit on the
// other. The client org signs its people in with the test identity provider
// (a scripted browser follows its redirects), admits the home org's people
// by a sign-in rule, holds carried statements for 5 minutes and decides its
// visitors' computers from what their requests carry. The sides start once
// per suite; the client runs in the test's process, as `korvel` would. A
// suite says where its people's passkeys and keys come from.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "auth/testing/idp.h"
#include "base/admin_device_state.h"
#include "base/file.h"
#include "base/test_ids.h"
#include "base/version.h"
#include "cli/test_cli_fixture.h"
#include "cliprofile/login.h"
#include "cliprofile/test_flows.h"
#include "control/test_control_fixture.h"
#include "core/access/admindevice.h"
#include "core/access/removal.h"
#include "devkey/keystore.h"
#include "grants/test_fed_sides.h"
#include "signin/flow.h"
#include "tpm/testing/swtpm.h"

namespace korvel::cli::testing {

// Both controls and both signers check passkeys for this relying party,
// the host of both admin APIs.
inline constexpr std::string_view kRP = "localhost";
inline constexpr std::string_view kClientID = "app-client";
inline constexpr std::string_view kHomeClientID = "app-home";

class VisitSides : public ::testing::Test {
 protected:
  using Side = grants::testing::Side;

  // One person on a computer of their own (its HOME below dir), the profile
  // at home, the visit's profile, and where the suite's authenticator keeps
  // the computer's passkeys.
  struct Person {
    std::string name, dir, home, visit, passkeys;
  };

  static void TearDownTestSuite() {
    home_.reset();
    client_.reset();
    reg_.reset();
    tpm_.reset();
    idp_.reset();
  }

  // Keeps what TearDown puts back: HOME, XDG_CONFIG_HOME, KORVEL_PROFILE
  // and the variables named, and the key store's openers. First in SetUp,
  // before anything can stop it.
  void Keep(std::initializer_list<const char*> vars) {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "KORVEL_PROFILE"}) Save(v);
    for (const char* v : vars) Save(v);
    tpm_opener_ = devkey::TPMOpener;
    key_check_ = devkey::KeyCheck;
  }
  // The sides (once per suite), the test's folder, the client's entry and
  // its SSO sign-in through the scripted browser.
  void Start() {
    if (!client_) {
      ASSERT_NO_FATAL_FAILURE(Sides());
    }
    char tmpl[] = "/tmp/korvel-visit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::unsetenv("KORVEL_PROFILE");
    SetProcessEntry(Entry);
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

  // A new person's computer under the test's folder, made the current one.
  Person NewPerson(const std::string& name) {
    Person p{.name = name,
             .dir = dir_ + "/" + name,
             .home = dir_ + "/" + name + "/home.json",
             .visit = dir_ + "/" + name + "/visit.json"};
    std::filesystem::create_directories(p.dir);
    ::setenv("HOME", (p.dir + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (p.dir + "/config").c_str(), 1);
    return p;
  }

  // A person of the home org on the current computer: invited by the
  // operator as an Admin, signed up from the invite with a TPM key and the
  // home's SSO, the computer approved by the Owner, and signed in at home
  // with the passkey the sign-up made.
  void HomeSignUp(const Person& p) {
    SignsInAs(p.name);
    std::string invited = control::testing::AdminPost(
        home_->dir + "/admin.sock", "/v1/admin/user/invite",
        fmt::format(
            R"({{"args": {{"org": "{0}", "role": "admin", "name": "{1}", "handle": "{1}"}}}})",
            home_->org, p.name));
    boost::json::value v = boost::json::parse(invited);
    ASSERT_TRUE(v.at("ok").as_bool()) << invited;
    const std::string code(v.at("result").at("invite").as_string());
    Outcome init =
        Exec({"profile", "init", "--profile", p.home, "--api", home_api_, "--aud", "ctl_home",
              "--org", home_->org, "--key", "tpm", "--rp-origin", "https://" + std::string(kRP),
              "--sso-issuer", idp_->base(), "--sso-client-id", std::string(kHomeClientID)});
    ASSERT_EQ(init.code, 0) << init.out << init.err;
    const std::string kid(boost::json::parse(init.out).at("result").at("kid").as_string());
    Outcome up = Exec({"signup", "--profile", p.home, "--invite", code, "--name", p.name,
                       "--device-name", "laptop", "--sso"});
    ASSERT_EQ(up.code, 0) << up.out << up.err;
    // Not by the operator, whose invite it came from: by the org's Owner.
    Status approved =
        core::SetAdminDevice(*home_->core, Context::Background(), ParsedOrg(home_->org),
                             ParsedKey(kid), AdminDeviceStatus::kApproved, "user:usr_owner");
    ASSERT_TRUE(approved) << approved.error().text();
    Outcome in = Exec({"login", "--profile", p.home});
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
  void VisitProfile(const Person& p) const {
    Outcome init = Exec({"profile", "init", "--profile", p.visit, "--home", p.home, "--org",
                         client_->org, "--api", client_api_, "--aud", "ctl_client", "--sso-issuer",
                         idp_->base(), "--sso-client-id", std::string(kClientID), "--rp-origin",
                         "https://" + std::string(kRP)});
    ASSERT_EQ(init.code, 0) << init.out << init.err;
    boost::json::value v = boost::json::parse(init.out);
    EXPECT_EQ(v.at("result").at("home").as_string(), std::filesystem::canonical(p.home).string());
  }

  // What a suite says of its people's passkeys: their sign counts by an id
  // of each; the count of a passkey just made; a check after the first
  // login of a visit (none by default).
  virtual std::map<std::string, int64_t> Passkeys(const Person& p) const = 0;
  virtual int64_t MadeCount() const = 0;
  virtual void AfterFirstLogin() {}

  // The first login of a visit's profile runs the visit (the client's SSO,
  // a new passkey, the home passkey over the home proof, the home's
  // voucher), then signs in with the new passkey; the next admin call
  // carries the home statement and the client control takes it.
  void FirstVisit(const Person& ada) {
    ASSERT_NO_FATAL_FAILURE(VisitProfile(ada));
    const std::map<std::string, int64_t> at_home = Passkeys(ada);
    ASSERT_EQ(at_home.size(), 1u);

    Outcome in =
        Exec({"login", "--profile", ada.visit, "--name", "Ada", "--device-name", "laptop"});
    ASSERT_EQ(in.code, 0) << in.out << in.err;
    const std::string iss = idp_->base();
    EXPECT_EQ(in.err,
              fmt::format("Now a new passkey for {0}: this terminal asks you to set its "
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
    ASSERT_NO_FATAL_FAILURE(AfterFirstLogin());

    // The visiting account: the home's person, the client's SSO identity and
    // the new passkey, which the visit's profile pins.
    const std::string home_user = home_->Value(
        fmt::format("SELECT id FROM users WHERE home_org = '{}' AND display_name = '{}'",
                    home_->org, ada.name));
    const std::string visitor = client_->Value(fmt::format(
        "SELECT id FROM users WHERE home_org = '{}' AND home_sub = '{}'", home_->org, home_user));
    ASSERT_TRUE(visitor.starts_with("usr")) << visitor;
    EXPECT_EQ(client_->Value(fmt::format("SELECT ident FROM users WHERE id = '{}'", visitor)),
              ada.name + "@client.example");
    EXPECT_EQ(
        client_->Value(fmt::format(
            "SELECT issuer || ' ' || subject FROM user_identities WHERE user_id = '{}'", visitor)),
        iss + " idp-" + ada.name);
    Result<cliprofile::Profile> v = cliprofile::Load(ada.visit);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(
        client_->Value(fmt::format(
            "SELECT encode(credential_id, 'hex') FROM passkeys WHERE user_id = '{}'", visitor)),
        HexEncode(v->PasskeyID));
    EXPECT_FALSE(v->session.empty());
    ASSERT_TRUE(v->SSO);
    EXPECT_EQ(v->SSO->issuer, iss);
    EXPECT_EQ(v->SSO->client_id, kClientID);
    ASSERT_TRUE(v->Home);
    EXPECT_EQ(v->Home->org, home_->org);
    // The home passkey confirmed the home proof (its count went on by one);
    // the new one was made and signed in, and the client control keeps the
    // count it last saw.
    const std::map<std::string, int64_t> after = Passkeys(ada);
    ASSERT_EQ(after.size(), 2u);
    for (const auto& [file, count] : after) {
      if (at_home.contains(file)) {
        EXPECT_EQ(count, at_home.at(file) + 1) << file;
      } else {
        EXPECT_EQ(client_->Value(
                      fmt::format("SELECT sign_count FROM passkeys WHERE user_id = '{}'", visitor)),
                  std::to_string(count))
            << file;
      }
    }

    // An admin write of the visit's profile: the device's approval comes from
    // the carried statement, whose clip the client reports and the home
    // profile keeps.
    Outcome call = Exec({"site", "add", "--name", "branch", "--profile", ada.visit});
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
    Outcome again = Exec({"login", "--profile", ada.visit});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(again.err.find("Visiting"), std::string::npos) << again.err;
    EXPECT_EQ(Passkeys(ada).size(), 2u);
  }

  // A person the home has removed: the home refuses the voucher, the visit
  // stops there with the new passkey removed, and the client org keeps
  // nothing of it.
  void RemovedPersonsVisit(const Person& bo) {
    const std::string home_user = home_->Value(fmt::format(
        "SELECT id FROM users WHERE home_org = '{}' AND display_name = '{}'", home_->org, bo.name));
    core::RemoveOutcome removed =
        core::RemovePerson(*home_->core, Context::Background(), {ParsedOrg(home_->org)},
                           ParsedPerson(home_user), "operator:local");
    ASSERT_TRUE(removed.status) << removed.status.error().text();
    ASSERT_NO_FATAL_FAILURE(VisitProfile(bo));
    const std::string audit_before = client_->Value("SELECT count(*) FROM audit");

    Outcome in = Exec({"login", "--profile", bo.visit, "--name", "Bo", "--device-name", "laptop"});
    EXPECT_EQ(in.code, 1) << in.out << in.err;
    EXPECT_EQ(
        in.out,
        "{\"ok\":false,\"error\":\"your home didn't vouch for this visit: unauthenticated: sign "
        "in again (session_revoked) (session_revoked)\",\"code\":\"error\"}\n");
    EXPECT_EQ(client_->Value(fmt::format("SELECT count(*) FROM users WHERE home_org = '{}' AND "
                                         "(home_sub = '{}' OR ident = '{}@client.example')",
                                         home_->org, home_user, bo.name)),
              "0");
    EXPECT_EQ(client_->Value("SELECT count(*) FROM audit"), audit_before);
    EXPECT_EQ(Passkeys(bo).size(), 1u) << "the new passkey is removed again";
    Result<cliprofile::Profile> v = cliprofile::Load(bo.visit);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_TRUE(v->PasskeyID.empty());
    EXPECT_TRUE(v->session.empty());
  }

  std::string dir_;
  auth::testing::ScriptedBrowser browser_;

  static inline std::unique_ptr<tpm::testing::SwTPM> tpm_;  // the signers'
  static inline std::unique_ptr<core::testing::FakeRegistry> reg_;
  static inline std::unique_ptr<auth::testing::TestIdp> idp_;
  static inline auth::testing::SoftAuthenticator owner_{"ES256"};
  static inline std::unique_ptr<Side> home_, client_;
  static inline std::string home_api_, client_api_;

 private:
  void Save(const char* v) {
    const char* was = std::getenv(v);
    saved_[v] = was ? std::optional<std::string>(was) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
  devkey::Opener tpm_opener_;
  devkey::Checker key_check_;
};

}  // namespace korvel::cli::testing
