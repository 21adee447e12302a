#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cliprofile/login.h"
#include "cliprofile/platform.h"
#include "cliprofile/test_flows.h"
#include "signin/errors.h"
#include "signin/lab_authenticator.h"
#include "tpm/channel.h"

namespace korvel::cliprofile {
namespace hooks_test {

// The system's sign-in steps with hooks of the test's; everything put back
// after.
class CliprofileHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSignInOps(nullptr);
    ClearHooks();
    const char* lab = std::getenv(signin::kLabAuthenticatorEnv);
    lab_ = lab ? std::optional<std::string>(lab) : std::nullopt;
    ::unsetenv(signin::kLabAuthenticatorEnv);
  }
  void TearDown() override {
    ClearHooks();
    if (lab_) ::setenv(signin::kLabAuthenticatorEnv, lab_->c_str(), 1);
  }
  std::optional<std::string> lab_;
};

// Each SetHooks replaces only what it is given; what no hook replaces is
// the default.
TEST_F(CliprofileHooks, EachCallReplacesOnlyTheFunctionsItIsGiven) {
  auto passkey = std::make_shared<testing::FakeAuthenticator>();
  std::vector<std::string> saved;
  SetHooks({.Authenticator = passkey->Source(passkey),
            .SaveRefresh = [&](const std::string& file, std::string_view token) -> Status {
              saved.push_back(file + "=" + std::string(token));
              return Ok();
            }});
  SetHooks({.PIN = [](bool, uint32_t, bool, const std::string&) -> Result<std::string> {
    return std::string("1357");
  }});
  Result<std::shared_ptr<signin::Authenticator>> a = signInOps().Authenticator();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->get(), passkey.get()) << "the PIN hook kept the authenticator source";
  ASSERT_TRUE(signInOps().SaveRefresh("f", "tok"));
  EXPECT_EQ(saved, (std::vector<std::string>{"f=tok"}));
  ASSERT_TRUE(PINHook());
  EXPECT_EQ(PINHook()(false, 3, false, "").value_or(""), "1357");
  // Not replaced: the SSO constructor's default, a browser flow as asked.
  SSOSignIn flow = signInOps().SSO("https://idp.example", "app", "api://app/.default", "ann");
  ASSERT_TRUE(flow);
  const auto* made = dynamic_cast<const signin::Flow*>(flow.get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->sso.issuer, "https://idp.example");
  EXPECT_EQ(made->hint, "ann");

  // Without hooks the platform's authenticator answers: none here, as no
  // lab authenticator is named.
  ClearHooks();
  EXPECT_FALSE(PINHook());
  Result<std::shared_ptr<signin::Authenticator>> none = signInOps().Authenticator();
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), signin::kErrNoPlatform)) << none.error().text();
}

// A lab build's authenticator file, when named, comes before the TPM's.
TEST_F(CliprofileHooks, TheLabAuthenticatorComesFirstWhereNamed) {
  if (!signin::LabBuild()) GTEST_SKIP() << "the lab passkey isn't in this build";
  char tmpl[] = "/tmp/korvel-hooks-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/lab.json";
  ::setenv(signin::kLabAuthenticatorEnv, file.c_str(), 1);
  Result<std::shared_ptr<signin::Authenticator>> lab = PlatformAuthenticator(nullptr);
  ::unsetenv(signin::kLabAuthenticatorEnv);
  ASSERT_TRUE(lab) << lab.error().text();
  Result<json::RawJson> made = (*lab)->Register({.id = "localhost", .origin = "https://localhost"},
                                                {.id = {1}, .name = "ann"}, Bytes(32, 7));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(std::filesystem::exists(file)) << "the passkey went elsewhere";
  std::filesystem::remove_all(tmpl);
}

// Where no TPM answers, the platform's authenticator is refused as none,
// saying which TPM was looked for.
TEST_F(CliprofileHooks, NoTPMSaysWhatIsMissing) {
  const char* was = std::getenv(tpm::kTctiEnv);
  const std::optional<std::string> tcti = was ? std::optional<std::string>(was) : std::nullopt;
  const auto pin = [](bool, uint32_t, bool, const std::string&) -> Result<std::string> {
    return std::string("1357");
  };
  // A TCTI whose swtpm isn't there: port 1 on loopback takes no connection.
  ::setenv(tpm::kTctiEnv, "swtpm:host=127.0.0.1,port=1", 1);
  Result<std::shared_ptr<signin::Authenticator>> gone = PlatformAuthenticator(pin);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), signin::kErrNoPlatform)) << gone.error().text();
  EXPECT_TRUE(gone.error().text().starts_with(
      "signin: no platform passkey authenticator here: no TPM answered at "
      "swtpm:host=127.0.0.1,port=1 ("))
      << gone.error().text();
  ::unsetenv(tpm::kTctiEnv);
  if (!std::filesystem::exists("/dev/tpmrm0")) {
    Result<std::shared_ptr<signin::Authenticator>> none = PlatformAuthenticator(pin);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(),
              "signin: no platform passkey authenticator here: no TPM here (/dev/tpmrm0 is "
              "missing)");
  }
  if (tcti) ::setenv(tpm::kTctiEnv, tcti->c_str(), 1);
}

}  // namespace hooks_test
}  // namespace korvel::cliprofile
