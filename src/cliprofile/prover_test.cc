#include "cliprofile/prover.h"

#include <gtest/gtest.h>

#include "cliprofile/labels.h"
#include "cliprofile/test_flows.h"

namespace korvel::cliprofile {
namespace prover_test {

using adminclient::StepUpTicket;

class CliprofileProver : public testing::Flows {
 protected:
  void SetUp() override {
    Flows::SetUp();
    path = Path("p.json");
    p = Seed(path);
    prompt.Confirm = [this](const Context&, const StepUpTicket& t) -> Status {
      confirmed.push_back(t.ticket);
      if (refuse) return Fail("not approved");
      return Ok();
    };
    prompt.Browser = [this](const std::string& iss) { browsed.push_back(iss); };
    prompt.Choose = [this](const std::string& org) { chosen.push_back(org); };
  }
  StepUpTicket Ticket(bool with_sso = false) {
    return StepUpTicket{.ticket = "t-1", .challenge = B64UrlEncode(challenge), .sso = with_sso};
  }
  void WithSSO() { p.SSO = signin::SSO{"https://idp.example", "cid", "api://cid/.default"}; }
  Result<adminclient::ProverAnswer> Run(const StepUpTicket& t) {
    return Prover(p, path, prompt)(ctx, t);
  }

  std::string path;
  Profile p;
  Prompt prompt;
  bool refuse = false;
  std::vector<std::string> confirmed, browsed, chosen;
  const Bytes challenge = Bytes(32, 0x5a);
};

TEST_F(CliprofileProver, AnswersWithAPasskeyAssertionOverTheChallenge) {
  WithSSO();  // the ticket doesn't ask for it: the token store is never touched
  Result<adminclient::ProverAnswer> a = Run(Ticket());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->sso_token.empty());
  EXPECT_EQ(passkey->last_challenge, challenge);
  EXPECT_EQ(passkey->last_rp.id, "localhost");
  EXPECT_EQ(CredentialID(a->assertion.text), passkey->soft.credential_id());
  EXPECT_EQ(confirmed, std::vector<std::string>{"t-1"});
  EXPECT_EQ(chosen, std::vector<std::string>{"org_a"});
  EXPECT_TRUE(passkey->last_allow.empty());
  EXPECT_EQ(loads + saves, 0);

  // A pinned passkey is the only one offered, and nobody is asked to choose.
  p.PasskeyID = passkey->soft.credential_id();
  chosen.clear();
  ASSERT_TRUE(Run(Ticket()));
  EXPECT_EQ(passkey->last_allow, std::vector<Bytes>{p.PasskeyID});
  EXPECT_TRUE(chosen.empty());
}

TEST_F(CliprofileProver, FailuresBeforeAndAtTheDialog) {
  refuse = true;
  Result<adminclient::ProverAnswer> refused = Run(Ticket());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not approved");
  EXPECT_EQ(passkey->asserts, 0);
  refuse = false;

  // Challenges that aren't strict unpadded base64url fail after Confirm and
  // before any dialog.
  for (std::string bad : {B64UrlEncode(Bytes(31, 0xfb)) + "=", std::string("ab+/")}) {
    StepUpTicket t = Ticket();
    t.challenge = bad;
    EXPECT_FALSE(Run(t)) << bad;
  }
  EXPECT_EQ(confirmed.size(), 3u);
  EXPECT_EQ(passkey->asserts, 0);

  steps->authenticator = [] {
    return Result<std::shared_ptr<signin::Authenticator>>(std::unexpected(signin::kErrNoPlatform));
  };
  Result<adminclient::ProverAnswer> none = Run(Ticket());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), signin::kErrNoPlatform));
  steps->authenticator = passkey->Source(passkey);

  // A pinned passkey that fails gets its advice; an unpinned failure is as it is.
  passkey->fail = Error::New("signin: the dialog failed");
  Result<adminclient::ProverAnswer> loose = Run(Ticket());
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().text(), "signin: the dialog failed");
  p.PasskeyID = Bytes{9};
  Result<adminclient::ProverAnswer> pinned = Run(Ticket(true));
  ASSERT_FALSE(pinned);
  EXPECT_TRUE(Is(pinned.error(), kErrPasskeyNoAnswer));
  EXPECT_EQ(sso->sign_ins + sso->refreshes, 0);
}

TEST_F(CliprofileProver, SSOTicketsOnAProfileWithoutSSO) {
  Result<adminclient::ProverAnswer> a = Run(Ticket(true));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), kStepUpNeedsSSO);
  EXPECT_EQ(passkey->asserts, 1);  // the person was asked first
}

TEST_F(CliprofileProver, SSOFromTheKeptRefreshTokenBeforeTheBrowser) {
  WithSSO();
  const std::string file = path + ".sso";
  struct Case {
    std::string kept;  // "" none kept
    Result<signin::Tokens> refresh;
    Result<signin::Tokens> sign_in;
    std::string want_token;
    bool browser;
    std::string want_kept;
  } cases[] = {
      // Accepted and unchanged: no browser, the file untouched.
      {"r-0", signin::Tokens{"", "acc-silent", "r-0"}, signin::Tokens{}, "acc-silent", false,
       "r-0"},
      // Rotated: the new token replaces the stored one.
      {"r-0", signin::Tokens{"", "acc-silent", "r-1"}, signin::Tokens{}, "acc-silent", false,
       "r-1"},
      // Refused: the browser follows, and its refresh token is kept.
      {"r-0", std::unexpected(Error::New("invalid_grant")), signin::Tokens{"id", "acc-b", "r-b"},
       "acc-b", true, "r-b"},
      // Nothing kept: the browser; it gives no refresh token, so none is kept.
      {"", signin::Tokens{}, signin::Tokens{"id", "acc-b", ""}, "acc-b", true, ""},
  };
  for (const Case& c : cases) {
    tokens.clear();
    if (!c.kept.empty()) tokens[file] = c.kept;
    saves = 0;
    browsed.clear();
    sso->refresh = c.refresh;
    sso->sign_in = c.sign_in;
    Result<adminclient::ProverAnswer> a = Run(Ticket(true));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->sso_token, c.want_token);
    EXPECT_EQ(browsed.size(), c.browser ? 1u : 0u) << c.want_token;
    EXPECT_EQ(tokens.contains(file) ? tokens[file] : "", c.want_kept);
    if (c.want_kept == c.kept) {
      EXPECT_EQ(saves, 0) << c.want_kept;
    }
  }
  EXPECT_EQ(sso->hint, p.Ident);
  EXPECT_EQ(sso->scope, "api://cid/.default");

  // A failed browser sign-in fails the step-up.
  sso->sign_in = std::unexpected(Error::New("signin: the browser sign-in stopped"));
  Result<adminclient::ProverAnswer> failed = Run(Ticket(true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "signin: the browser sign-in stopped");

  // A profile that keeps no tokens never reads the store.
  p.LinuxTokenStore = "none";
  loads = 0;
  EXPECT_EQ(SilentAccessToken(p, ctx, path), "");
  EXPECT_EQ(loads, 0);
}

}  // namespace prover_test
}  // namespace korvel::cliprofile
