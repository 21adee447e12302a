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
#include "cli/test_visit_sides.h"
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

// Every passkey is the lab authenticator's, one file per computer, and the
// device key stands in the TPM's place in this process.
class CliVisitControl : public testing::VisitSides {
 protected:
  void SetUp() override {
    Keep({signin::kLabAuthenticatorEnv});
    KORVEL_REQUIRE_PG();
    if (!signin::LabBuild()) GTEST_SKIP() << "the lab passkey isn't in this build";
    ASSERT_NO_FATAL_FAILURE(Start());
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
  }

  // A person of the home org on a computer of their own (HomeSignUp).
  void HomePerson(Person& p, const std::string& name) {
    p = NewPerson(name);
    p.passkeys = p.dir + "/lab.json";
    ::setenv(signin::kLabAuthenticatorEnv, p.passkeys.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(HomeSignUp(p));
  }

  // The sign counts of p's lab passkeys, by credential id as the file keeps
  // it.
  std::map<std::string, int64_t> Passkeys(const Person& p) const override {
    std::map<std::string, int64_t> out;
    Result<std::string> text = ReadFile(p.passkeys);
    if (!text) return out;
    boost::json::value v = boost::json::parse(*text);
    for (const auto& c : v.at("credentials").as_array())
      out[std::string(c.at("id").as_string())] = c.at("counter").to_number<int64_t>();
    return out;
  }

  // The lab authenticator counts its registration as the first use.
  int64_t MadeCount() const override { return 1; }

  std::map<std::string, uint8_t> keys_;
  static inline uint8_t seeds_ = 100;  // device keys stay apart across tests
};

TEST_F(CliVisitControl, FirstSignInThenACallCarryingTheHomeStatement) {
  Person ada;
  ASSERT_NO_FATAL_FAILURE(HomePerson(ada, "ada"));
  FirstVisit(ada);
}

TEST_F(CliVisitControl, AHomeThatRemovedThePersonDoesntVouch) {
  Person bo;
  ASSERT_NO_FATAL_FAILURE(HomePerson(bo, "bo"));
  RemovedPersonsVisit(bo);
}

// A person whose identity provider puts no "groups" in the ID token (a
// provider that keeps it for its userinfo answer) signs up and in at home
// through the real control: the sign-in opens through the invite's role,
// the computer stays pending, and the person is told which claim the ID
// token lacked.
TEST_F(CliVisitControl, AnSSOSignInWhoseIDTokenLacksTheRulesClaimSaysSo) {
  Person cy = NewPerson("cy");
  cy.passkeys = cy.dir + "/lab.json";
  ::setenv(signin::kLabAuthenticatorEnv, cy.passkeys.c_str(), 1);
  auth::testing::SignInKnobs k;
  k.shape = [](boost::json::object& id, boost::json::object&) {
    id["sub"] = "idp-cy";
    id["email"] = "cy@client.example";
    id["name"] = "cy";
    id.erase("groups");
  };
  idp_->SetSignIn(std::move(k));
  std::string invited = control::testing::AdminPost(
      home_->dir + "/admin.sock", "/v1/admin/user/invite",
      fmt::format(R"({{"args": {{"org": "{}", "role": "admin", "name": "cy", "handle": "cy"}}}})",
                  home_->org));
  boost::json::value v = boost::json::parse(invited);
  ASSERT_TRUE(v.at("ok").as_bool()) << invited;
  testing::Outcome init = testing::Exec(
      {"profile", "init", "--profile", cy.home, "--api", home_api_, "--aud", "ctl_home", "--org",
       home_->org, "--key", "tpm", "--rp-origin", "https://" + std::string(testing::kRP),
       "--sso-issuer", idp_->base(), "--sso-client-id", std::string(testing::kHomeClientID)});
  ASSERT_EQ(init.code, 0) << init.out << init.err;
  testing::Outcome up = testing::Exec({"signup", "--profile", cy.home, "--invite",
                                       std::string(v.at("result").at("invite").as_string()),
                                       "--name", "cy", "--device-name", "laptop", "--sso"});
  ASSERT_EQ(up.code, 0) << up.out << up.err;

  testing::Outcome in = testing::Exec({"login", "--profile", cy.home, "--json"});
  ASSERT_EQ(in.code, 0) << in.out << in.err;
  boost::json::value answer = boost::json::parse(in.out);
  EXPECT_EQ(answer.at("result").at("admin_device").as_string(), "pending") << in.out;
  const std::string hint =
      "the ID token carried none of the claims this org's trust rules match (\"groups\"): no rule "
      "gave a role or approved this computer, so it waits for an Admin; have the identity "
      "provider put \"groups\" in the ID token (not only in its userinfo answer)";
  EXPECT_EQ(answer.at("result").at("sso_hint").as_string(), hint) << in.out;
  EXPECT_NE(in.err.find("warning: signed in, but " + hint + "\n"), std::string::npos) << in.err;
  idp_->SetSignIn({});  // the provider's own ID token again for the suite's next person
}

}  // namespace visit_control_test
}  // namespace korvel::cli
