/*
 * Tests the sso commands at two depths. The SSOCommand fixture replaces the check, the consent and
 * the profile loader with fakes that record their input and return canned results, which isolates
 * flag handling, messages and exit codes. The last test runs the real check and consent against a
 * test provider with a scripted browser. Both swap process-wide functions, so each must end with
 * resetSSORunners.
 */
#include "cli/sso_cmd.h"

#include <gtest/gtest.h>

#include "adminclient/client.h"
#include "auth/testing/idp.h"
#include "cli/test_output.h"

namespace korvel::cli {
namespace sso_cmd_test {

using testing::Ran;

Ran sso(const Words& args) {
  return testing::run([&](std::FILE* o, std::FILE* e) { return runSSO(args, o, e); });
}

// Fakes for the browser steps: what the check and consent were given.
class SSOCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ssoCheckRunner() = [this](const Context&, const signin::Flow& flow, std::string_view group) {
      checked.push_back(flow.sso);
      // The parameter hides the field of the same name, hence this->. Assigning copies the text,
      // which is needed because the view points into a string that ends with runSSO.
      this->group = group;
      return report;
    };
    ssoConsentRunner() = [this](const Context&,
                                const signin::Consent& c) -> Result<signin::ConsentResult> {
      // Recorded before the error is returned, so a test can see what a failing consent was given.
      consented.push_back({c.tenant, c.client_id});
      if (!consent_error.empty()) return Fail(consent_error);
      return signin::ConsentResult{c.tenant, true};
    };
    // Three outcomes by path: a profile with SSO settings, one without them, and a file that can't
    // be opened.
    ssoProfileLoader() = [this](const std::string& path) -> Result<cliprofile::Profile> {
      loaded.push_back(path);
      if (path == "/p/sso.json") {
        cliprofile::Profile p;
        p.SSO = signin::SSO{"https://idp.example/t", "app-1", "api://app-1/read"};
        return p;
      }
      if (path == "/p/plain.json") return cliprofile::Profile{};
      return Fail("open " + path + ": no such file or directory");
    };
  }
  // The fakes capture this, so they must be gone before the fixture is destroyed.
  void TearDown() override { resetSSORunners(); }

  // The canned report, whose issuer stays the same whatever flags a test passes.
  signin::CheckReport report{true, "https://idp.example/t", {{"discovery", true, ""}}};
  std::vector<signin::SSO> checked;
  std::string group;
  std::vector<std::pair<std::string, std::string>> consented;
  // While this is empty the fake consent succeeds; otherwise it fails with this text.
  std::string consent_error;
  std::vector<std::string> loaded;
};

}  // namespace sso_cmd_test

using namespace sso_cmd_test;

TEST_F(SSOCommand, Usage) {
  // The last case shows that a flag in first place isn't taken as a check: the sub-command has to
  // come first.
  for (const Words& w : {Words{}, Words{"status"}, Words{"--issuer", "x"}}) {
    Ran r = sso(w);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "usage: korvel sso check --issuer URL --client-id ID [--group OBJECT_ID] | korvel "
              "sso consent --tenant ID --client-id ID\n");
  }
  Ran bad = sso({"check", "--nope"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  // A flag the parser rejects stops the command before the check runs.
  EXPECT_TRUE(checked.empty());
}

TEST_F(SSOCommand, WhichSettingsTheCheckUses) {
  struct Case {
    Words args;
    signin::SSO want;
    std::vector<std::string> loads;
  } cases[] = {
      {{"--issuer", "https://i", "--client-id", "c"}, {"https://i", "c", "api://c/.default"}, {}},
      // An issuer given: the profile isn't read.
      {{"--profile", "/p/sso.json", "--issuer", "https://i", "--client-id", "c", "--sso-scope",
        "s"},
       {"https://i", "c", "s"},
       {}},
      // No issuer: the profile's three replace the flags.
      {{"--profile", "/p/sso.json", "--client-id", "c", "--sso-scope", "s"},
       {"https://idp.example/t", "app-1", "api://app-1/read"},
       {"/p/sso.json"}},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so the records are emptied to let each case count only its own
    // calls.
    checked.clear();
    loaded.clear();
    Words args{"check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Added to every case to show that the group reaches the check whichever source the settings
    // came from.
    args.insert(args.end(), {"--group", "g-1"});
    Ran r = sso(args);
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0], c.want);
    EXPECT_EQ(loaded, c.loads);
    EXPECT_EQ(group, "g-1");
    EXPECT_EQ(r.err, "Opening your browser to sign in with " + c.want.issuer + "\n");
    auto a = r.answer();
    EXPECT_TRUE(a.at("ok").as_bool());
    EXPECT_EQ(a.at("result").at("issuer").as_string(), "https://idp.example/t");
  }
}

TEST_F(SSOCommand, CheckRefusalsAndFailures) {
  // Neither setting alone is enough, and a profile helps only if it loads and has SSO settings.
  // All four cases end with exit 1.
  struct Case {
    Words args;
    std::string error;
  } cases[] = {
      {{"--client-id", "c"}, "--issuer and --client-id are required (or --profile with its SSO)"},
      {{"--issuer", "https://i"},
       "--issuer and --client-id are required (or --profile with its SSO)"},
      {{"--profile", "/p/plain.json"},
       "/p/plain.json knows no SSO provider: pass --issuer and --client-id"},
      {{"--profile", "/p/none.json"}, "open /p/none.json: no such file or directory"},
  };
  for (const Case& c : cases) {
    Words args{"check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = sso(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.code_word(), "error");
  }
  // None of the four cases got as far as the check, so no browser would have opened for them.
  EXPECT_TRUE(checked.empty());

  // One step passes and one fails. The answer must keep both, since the error text only points to
  // the failed checks without naming them.
  report = {false, "https://i", {{"discovery", true, ""}, {"sign-in", false, "no consent"}}};
  Ran failed = sso({"check", "--issuer", "https://i", "--client-id", "c"});
  EXPECT_EQ(failed.code, 2);
  EXPECT_EQ(failed.code_word(), "refused");
  EXPECT_EQ(failed.error(), "the provider isn't ready for Korvel: see the failed checks");
  auto a = failed.answer();
  EXPECT_FALSE(a.at("ok").as_bool());
  EXPECT_EQ(a.at("result").at("checks").as_array().size(), 2u);
}

TEST_F(SSOCommand, Consent) {
  Ran r = sso({"consent", "--tenant", "contoso.example", "--client-id", "app-1"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.err,
            "Opening your browser: sign in as an admin of contoso.example and accept Korvel's "
            "permissions.\n");
  EXPECT_EQ(r.answer().at("result").at("tenant").as_string(), "contoso.example");
  EXPECT_TRUE(r.answer().at("result").at("granted").as_bool());

  // No tenant still goes to the consent flow, which answers for it.
  consent_error = "consent: the tenant is required";
  Ran empty = sso({"consent", "--client-id", "app-1"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.error(), "consent: the tenant is required");
  // The empty tenant arrives unchanged, which shows that runSSO leaves this test to the consent
  // flow.
  EXPECT_EQ(consented.back(), (std::pair<std::string, std::string>{"", "app-1"}));
}

// The command over the real check and consent against the test provider:
// only the browser (and the consent's authority) is the test's.
TEST(SSOCommandProvider, CheckAndConsent) {
  // These locals are captured by reference in the runners below, so the runners must be reset
  // before the test returns.
  auth::testing::TestIdp idp;
  auth::testing::ScriptedBrowser browser;
  ssoCheckRunner() = [&](const Context& ctx, const signin::Flow& flow, std::string_view group) {
    // The flow arrives as const, so a copy takes the scripted opener while the settings chosen by
    // runSSO stay as they were.
    signin::Flow f = flow;
    f.open = browser.Opener();
    return signin::Check(ctx, f, group, adminclient::NewNonce(), Now());
  };
  ssoConsentRunner() = [&](const Context& ctx, const signin::Consent& c) {
    signin::Consent k = c;
    k.authority = idp.base() + "/";
    k.open = browser.Opener();
    return k.Run(ctx);
  };
  // A limit of 30 seconds replaces the ten-minute default, so a stuck sign-in fails the test soon.
  Ran ok = sso({"check", "--issuer", idp.base(), "--client-id", "client-1", "--timeout", "30s"});
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_TRUE(ok.answer().at("ok").as_bool());
  EXPECT_NE(idp.last_authorize_query().find("scope="), std::string::npos);
  EXPECT_NE(idp.last_token_form().find("api%3A%2F%2Fclient-1%2F.default"), std::string::npos)
      << idp.last_token_form();

  // A group the tokens don't carry: the report says which step failed.
  Ran group = sso({"check", "--issuer", idp.base(), "--client-id", "client-1", "--group", "nope"});
  EXPECT_EQ(group.code, 2) << group.out;
  EXPECT_EQ(group.code_word(), "refused");
  bool failed_step = false;
  // Kept in a variable because the loop walks an array inside it; looping over a temporary answer
  // could leave the references dangling.
  boost::json::object answer = group.answer();
  for (const auto& item : answer.at("result").at("checks").as_array())
    failed_step = failed_step || !item.at("ok").as_bool();
  EXPECT_TRUE(failed_step);

  Ran consent = sso({"consent", "--tenant", "my-org.example.com", "--client-id", "client-1"});
  EXPECT_EQ(consent.code, 0) << consent.out;
  EXPECT_TRUE(consent.answer().at("result").at("granted").as_bool());
  browser.Wait();
  // There is no fixture to do this here. The checks above are EXPECT, not ASSERT, so a failed one
  // doesn't return early and skip the reset.
  resetSSORunners();
}

}  // namespace korvel::cli
