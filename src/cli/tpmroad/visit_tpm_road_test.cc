// A visit whose home profile keeps its device key in this computer's TPM,
// against two real `korvel control` processes, each with its own database
// and its own `korvel signer`, federated through one loopback registry:
// the person's home org on one, the client org they visit on the other.
// The person's device key and passkeys are held by a software TPM of their
// own (the signers have theirs), through the client's own TPM key store
// and TPM authenticator; the PIN prompt here answers as the person types.
// The client org signs its people in with the test identity provider (a
// scripted browser follows its redirects) and admits the home org's people
// by a sign-in rule. The client runs in this process, as `korvel` would;
// the servers are processes of their own. Needs KORVEL_TEST_PG.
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
#include "cliprofile/platform.h"
#include "cliprofile/profile.h"
#include "cliprofile/test_flows.h"
#include "control/test_control_fixture.h"
#include "core/access/admindevice.h"
#include "core/access/removal.h"
#include "core/ports/home_federation.h"
#include "devkey/keystore.h"
#include "devkey/tpm_key.h"
#include "grants/test_fed_sides.h"
#include "signin/flow.h"
#include "signin/lab_authenticator.h"
#include "tpm/channel.h"
#include "tpm/testing/swtpm.h"

namespace korvel::cli {
namespace visit_tpm_road_test {

// One question of the PIN prompt.
struct Asked {
  bool fresh = false;
  uint32_t tries = 0;
  bool wrong = false;
  bool operator==(const Asked&) const = default;
};

constexpr std::string_view kPIN = "135790";

class CliVisitTPMRoad : public testing::VisitSides {
 protected:
  static void TearDownTestSuite() {
    VisitSides::TearDownTestSuite();
    people_tpm_.reset();
  }

  void SetUp() override {
    Keep({"XDG_DATA_HOME", signin::kLabAuthenticatorEnv, tpm::kTctiEnv, devkey::kTPMKeyDirEnv,
          cliprofile::kPasskeyDirEnv});
    KORVEL_REQUIRE_PG();
    if (!people_tpm_) {
      auto people = tpm::testing::SwTPM::Start();
      ASSERT_TRUE(people) << people.error().text();
      people_tpm_ = std::move(*people);
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv(signin::kLabAuthenticatorEnv);
    ::setenv(tpm::kTctiEnv, people_tpm_->Tcti().c_str(), 1);
    // The TPM key store the client picks where a TPM answers.
    devkey::TPMOpener = devkey::OpenTPMKey;
    devkey::KeyCheck = devkey::CheckKey;
    cliprofile::SetHooks({.PIN = [this](bool fresh, uint32_t tries, bool wrong,
                                        const std::string&) -> Result<std::string> {
      asked_.push_back({.fresh = fresh, .tries = tries, .wrong = wrong});
      return std::string(kPIN);
    }});
  }
  void TearDown() override {
    cliprofile::ClearHooks();
    VisitSides::TearDown();
  }

  // A person of the home org on a computer of their own (HomeSignUp): the
  // new passkey's PIN set, then asked at the login.
  void HomePerson(Person& p, const std::string& name) {
    p = NewPerson(name);
    p.passkeys = p.dir + "/passkeys";
    ::setenv(devkey::kTPMKeyDirEnv, (p.dir + "/tpm-keys").c_str(), 1);
    ::setenv(cliprofile::kPasskeyDirEnv, p.passkeys.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(HomeSignUp(p));
    const uint32_t tries = asked_.empty() ? 0 : asked_[0].tries;
    EXPECT_EQ(asked_, (std::vector<Asked>{{.fresh = true, .tries = tries}, {.tries = tries}}));
    asked_.clear();
  }

  // The sign counts of the passkeys this client keeps for p in the TPM, by
  // their files' names.
  std::map<std::string, int64_t> Passkeys(const Person& p) const override {
    std::map<std::string, int64_t> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(p.passkeys, ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      Result<std::string> text = ReadFile(it->path().string());
      if (!text) continue;
      out[it->path().filename().string()] =
          boost::json::parse(*text).at("counter").to_number<int64_t>();
    }
    return out;
  }

  // A passkey's count is 0 until its first assertion.
  int64_t MadeCount() const override { return 0; }
  // The visit's new passkey's PIN set, the home passkey's asked, then the
  // new one's.
  void AfterFirstLogin() override {
    const uint32_t tries = asked_.empty() ? 0 : asked_[0].tries;
    EXPECT_EQ(asked_, (std::vector<Asked>{
                          {.fresh = true, .tries = tries}, {.tries = tries}, {.tries = tries}}));
  }

  std::vector<Asked> asked_;
  static inline std::unique_ptr<tpm::testing::SwTPM> people_tpm_;
};

TEST_F(CliVisitTPMRoad, FirstSignInThenACallCarryingTheHomeStatement) {
  Person ada;
  ASSERT_NO_FATAL_FAILURE(HomePerson(ada, "ada"));
  FirstVisit(ada);
}

TEST_F(CliVisitTPMRoad, AHomeThatRemovedThePersonDoesntVouch) {
  Person bo;
  ASSERT_NO_FATAL_FAILURE(HomePerson(bo, "bo"));
  RemovedPersonsVisit(bo);
}

}  // namespace visit_tpm_road_test
}  // namespace korvel::cli
