/*
 * Drives Login end to end against a scripted admin server, a software passkey and a fake SSO
 * sign-in, then reloads the profile from disk to see what was kept. A test seeds or edits the
 * profile file, sets the server's answer, calls Run and compares the returned result, the recorded
 * requests and the saved fields. The counter gets special attention: after an answered request the
 * file should hold the number that was sent, even when the sign-in itself fails. The last test
 * leaves Login out and checks the token-store setting of a visit's profile.
 */
#include "cliprofile/login.h"

#include <gtest/gtest.h>

#include "cliprofile/labels.h"
#include "cliprofile/test_flows.h"
#include "protocol/records.h"
#include "signin/token_store.h"

namespace korvel::cliprofile {
namespace login_test {

using adminclient::Response;
using testing::Sent;

// The plain success answer: it opens org_a, the org of the seeded profile, and announces neither
// an SSO provider nor a token store.
constexpr std::string_view kOpens =
    R"({"session":"s-1","orgs":[{"org":"org_a","handle":"acme","need":""}]})";

// Holds one seeded profile and records the three callbacks, so tests can tell which prompts Login
// announced and with what argument.
class CliprofileLogin : public testing::Flows {
 protected:
  void SetUp() override {
    Flows::SetUp();
    path = Path("p.json");
    Seed(path);
  }
  Result<Response> Run(const LoginOptions& o = {}) {
    return Login(
        ctx, path, [this] { notices++; }, [this](const std::string& org) { listed.push_back(org); },
        [this](const std::string& iss) { browsed.push_back(iss); }, o);
  }
  void Answer(std::string result, bool ok = true, std::string code = "", std::string error = "") {
    // Captures by copy because the handler runs later, inside Login, when the parameters of this
    // function are gone.
    control.Answer([=](const Sent&) {
      return Response{.ok = ok, .result = ResultOf(result), .error = error, .code = code};
    });
  }
  // The counter of the latest request, or 0 when none was sent. Member gives the raw JSON text, so
  // a number parses directly, while strings elsewhere are compared with their quotes.
  uint64_t SentCtr() {
    std::vector<Sent> all = control.All();
    return all.empty() ? 0 : static_cast<uint64_t>(std::stoull(all.back().Member("ctr")));
  }
  std::string path;
  int notices = 0;
  std::vector<std::string> listed, browsed;
};

// The first sign-in has no pin, so the passkeys are listed and the one used becomes the pin. The
// later runs depend on that saved pin.
TEST_F(CliprofileLogin, PasskeySignInKeepsSessionPinsThePasskeyAndTheCounter) {
  Answer(std::string(kOpens));
  Result<Response> r = Run({.DeviceName = "desk-1"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok);
  std::vector<Sent> all = control.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, "/v1/admin/auth/signin");
  EXPECT_EQ(all[0].Member("device_name"), R"("desk-1")");
  EXPECT_EQ(all[0].Member("device_os"), "\"" + std::string(ClientOS()) + "\"");
  EXPECT_EQ(all[0].Member("key_kind"), R"("software")");
  EXPECT_FALSE(all[0].Has("sso"));
  protocol::UserAuth auth;
  ASSERT_TRUE(json::Unmarshal(all[0].Member("auth"), &auth));
  EXPECT_EQ(auth.kind, "passkey");
  // The assertion is over the nonce the request carries, for the profile's
  // relying party; nothing is pinned yet, so every passkey is listed.
  EXPECT_EQ(B64UrlEncode(passkey->last_challenge), adminclient::Str(all[0].body, "nonce"));
  EXPECT_EQ(passkey->last_rp.id, "localhost");
  EXPECT_TRUE(passkey->last_allow.empty());
  EXPECT_EQ(listed, std::vector<std::string>{"org_a"});
  EXPECT_EQ(notices, 1);

  Profile p = Reload(path);
  EXPECT_EQ(p.session, "s-1");
  EXPECT_EQ(p.PasskeyID, passkey->soft.credential_id());
  EXPECT_EQ(p.Ctr, SentCtr());
  EXPECT_FALSE(p.SSO);  // the org announced none

  // The next sign-in asks for the pinned passkey alone; --any-passkey lists
  // them all again.
  listed.clear();
  ASSERT_TRUE(Run());
  EXPECT_EQ(passkey->last_allow, std::vector<Bytes>{passkey->soft.credential_id()});
  EXPECT_TRUE(listed.empty());
  ASSERT_TRUE(Run({.AnyPasskey = true}));
  EXPECT_TRUE(passkey->last_allow.empty());
  EXPECT_EQ(listed, std::vector<std::string>{"org_a"});
}

// Each of these refusals has to come before any side effect: no request, no passkey prompt and no
// change to the file, which is compared as a whole.
TEST_F(CliprofileLogin, RefusalsThatNeedNoRequestComeFirst) {
  const std::string before = Read(path);
  struct Case {
    LoginOptions opts;
    std::string want;
  } cases[] = {
      {{.Assertion = [] { return Result<json::RawJson>(json::RawJson{"{}"}); }},
       "--nonce is required: the proof must be bound to it (korvel nonce)"},
      {{.SSO = true, .NoSSO = true}, "--sso and --no-sso: pick one"},
      {{.SSO = true},
       "no SSO provider in the profile yet: sign in once with your passkey (korvel login), which "
       "records your org's, or profile init --sso-issuer/--sso-client-id"},
  };
  for (const Case& c : cases) {
    Result<Response> r = Run(c.opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // The first case supplies its own assertion without a nonce, the second sets both SSO switches,
  // and the third asks for SSO with no provider. None of them gets as far as the server.
  EXPECT_TRUE(control.All().empty());
  EXPECT_EQ(passkey->asserts, 0);
  EXPECT_EQ(Read(path), before);
}

// Follows one profile through three runs: SSO by default, SSO turned off, and an ID token given by
// the caller. Only the first may open the browser.
TEST_F(CliprofileLogin, ProfileSSOGoesThroughTheBrowserUnlessTurnedOff) {
  Profile p = Reload(path);
  p.SSO = signin::SSO{"https://idp.example", "cid", "api://cid/.default"};
  p.Ident = "ann@example.com";
  ASSERT_TRUE(p.Save(path));
  // Announces the same issuer and client id with another scope, "x", to show that a match on those
  // two leaves the profile's scope alone.
  const std::string home =
      R"(,"home_sso":[{"issuer":"https://idp.example","client_id":"cid","api_scope":"x"}]})";
  // Cuts the closing brace off kOpens and appends the extra field, which brings its own brace, so
  // the result is one valid object.
  Answer(std::string(kOpens.substr(0, kOpens.size() - 1)) + home);

  ASSERT_TRUE(Run());
  EXPECT_EQ(sso->sign_ins, 1);
  EXPECT_EQ(sso->hint, "ann@example.com");
  EXPECT_EQ(sso->last_nonce, adminclient::Str(control.All().back().body, "nonce"));
  EXPECT_EQ(browsed, std::vector<std::string>{"https://idp.example"});
  EXPECT_EQ(control.All().back().Member("sso"), R"({"id_token":"id.tok.en"})");
  // The refresh token is filed under the profile's path plus ".sso".
  EXPECT_EQ(tokens[path + ".sso"], "refresh-1");
  // The announced provider is the profile's own: its scope stays.
  EXPECT_EQ(Reload(path).SSO->api_scope, "api://cid/.default");

  ASSERT_TRUE(Run({.NoSSO = true}));
  EXPECT_FALSE(control.All().back().Has("sso"));
  ASSERT_TRUE(Run({.IDToken = "given.id.token"}));
  EXPECT_EQ(control.All().back().Member("sso"), R"({"id_token":"given.id.token"})");
  // Still 1 after three runs: neither --no-sso nor a ready ID token started another browser
  // sign-in.
  EXPECT_EQ(sso->sign_ins, 1);
}

// An accepted answer replaces the profile's provider even though --no-sso kept SSO out of the
// request.
TEST_F(CliprofileLogin, AnOkAnswerSetsTheProfilesSSOToWhatTheOrgAnnounces) {
  Profile p = Reload(path);
  p.SSO = signin::SSO{"https://old", "c0", "s0"};
  ASSERT_TRUE(p.Save(path));
  // The first entry has no issuer and is skipped, so the second is taken. It has no api_scope,
  // which reads as "" in the expected value.
  Answer(R"({"session":"s","orgs":[{"org":"org_a"}],"home_linux_token_store":"keyring",
            "home_sso":[{"issuer":"","client_id":"x"},{"issuer":"https://new","client_id":"c1"}]})");
  ASSERT_TRUE(Run({.NoSSO = true}));
  p = Reload(path);
  EXPECT_EQ(p.SSO, (signin::SSO{"https://new", "c1", ""}));
  EXPECT_EQ(p.LinuxTokenStore, "keyring");

  // With no home_sso at all the org announces nothing, and the provider stored by the previous run
  // is cleared.
  Answer(R"({"session":"s","orgs":[{"org":"org_a"}]})");
  ASSERT_TRUE(Run({.NoSSO = true}));
  EXPECT_FALSE(Reload(path).SSO);
}

// The same refusal is sent to both runs. What differs is whether the request carried an ID token,
// and only then does Login turn the answer into an error.
TEST_F(CliprofileLogin, AnOwnerNeverUsesSSO) {
  Profile p = Reload(path);
  p.SSO = signin::SSO{"https://idp.example", "cid", "s"};
  ASSERT_TRUE(p.Save(path));
  // The text goes on after the part Login compares, so this also covers the match by prefix.
  Answer("", false, "refused", "refused by policy: an Owner never links SSO (decision 460)");

  // Without an ID token the refusal is a plain answer, and the SSO stays.
  Result<Response> plain = Run({.NoSSO = true});
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->code, "refused");
  EXPECT_TRUE(Reload(path).SSO);
  EXPECT_EQ(Reload(path).Ctr, SentCtr());

  // The provider survived the first run, so this one goes through the browser and sends an ID
  // token, which triggers the special case.
  Result<Response> r = Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "this seat holds Owner, and Owners never use SSO (decision 460): this profile no "
            "longer asks for SSO; sign in again (korvel login, or korvel login --no-sso)");
  p = Reload(path);
  EXPECT_FALSE(p.SSO);
  // The provider is dropped and the counter moves on in the same save.
  EXPECT_EQ(p.Ctr, SentCtr());
  EXPECT_TRUE(p.session.empty());
}

// Covers the ways an ok answer can relate to the org: opened by handle, not mentioned, and waiting
// for SSO without or with an ID token sent. The session in the result must reach the profile in
// the first case only.
TEST_F(CliprofileLogin, AnAnswerThatDoesntOpenTheOrgKeepsOnlyTheCounter) {
  struct Case {
    std::string result;
    std::string id_token;
    std::string want;  // "" opens
    bool sso_recorded = false;
  } cases[] = {
      {R"({"session":"s","orgs":[{"org":"org_b","handle":"org_a"}]})", "", ""},
      {R"({"session":"s","orgs":[{"org":"org_b"}]})", "",
       "that passkey isn't for this org (org_a): sign in with your own passkey for it; nothing was "
       "kept"},
      {R"({"session":"s","needs":[{"org":"org_a","need":"sso"}],
          "home_sso":[{"issuer":"https://i","client_id":"c"}]})",
       "",
       "this org needs its SSO sign-in with your passkey (org_a): sign in again with its SSO "
       "(korvel login --sso); nothing was kept",
       true},
      {R"({"session":"s","needs":[{"handle":"org_a","need":"sso"}]})", "t.o.k",
       "this org needs its SSO sign-in with your passkey (org_a): the SSO sign-in sent didn't "
       "count for it; nothing was kept"},
  };
  for (const Case& c : cases) {
    // Seeding again gives each case a fresh profile; otherwise the session and pin kept by the
    // first case would make the later checks for empty fields fail.
    Seed(path);
    Answer(c.result);
    Result<Response> r = Run({.IDToken = c.id_token});
    Profile p = Reload(path);
    EXPECT_EQ(p.Ctr, SentCtr()) << c.result;
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.result;
      EXPECT_EQ(p.session, "s");
      continue;
    }
    ASSERT_FALSE(r) << c.result;
    EXPECT_EQ(r.error().text(), c.want);
    // The expected text begins with the wrapped error's own words, so its first word is enough to
    // pick which fixed error Is must find.
    EXPECT_TRUE(Is(r.error(), c.want.starts_with("that") ? kErrNotThisOrg : kErrOrgNeedsSSO));
    EXPECT_TRUE(p.session.empty());
    EXPECT_TRUE(p.PasskeyID.empty());
    // Only the third case announces a provider, and it is recorded although the sign-in failed.
    // The fourth needs SSO too but names none, so nothing is stored.
    EXPECT_EQ(p.SSO.has_value(), c.sso_recorded);
  }
}

// A refusal is a successful Result with ok false, so callers have to look at both. The seeded
// profile has no provider, which lets the announced one be recorded.
TEST_F(CliprofileLogin, RefusedAnswersComeBackAndRecordTheOrgsSSO) {
  Answer(R"({"home_sso":[{"issuer":"https://i","client_id":"c","api_scope":"sc"}]})", false,
         "refused", "no");
  Result<Response> r = Run();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  Profile p = Reload(path);
  EXPECT_EQ(p.SSO, (signin::SSO{"https://i", "c", "sc"}));
  EXPECT_TRUE(p.session.empty());
  EXPECT_EQ(p.Ctr, SentCtr());
}

// The answer would change three things: a new session, a passkey pin and, as kOpens announces no
// provider, a cleared SSO. All three must be back to their old values after the token store fails.
TEST_F(CliprofileLogin, AFailedRefreshTokenStorePutsTheProfileBack) {
  Profile p = Reload(path);
  p.SSO = signin::SSO{"https://idp.example", "cid", "s"};
  p.session = "old";
  ASSERT_TRUE(p.Save(path));
  Answer(std::string(kOpens));
  save_fail = Error::New("disk full");
  Result<Response> r = Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disk full");
  p = Reload(path);
  EXPECT_EQ(p.session, "old");
  EXPECT_EQ(p.SSO, (signin::SSO{"https://idp.example", "cid", "s"}));
  EXPECT_TRUE(p.PasskeyID.empty());
  // The counter is the exception to the rollback: the request was sent, so its number stays used.
  EXPECT_EQ(p.Ctr, SentCtr());

  // A platform without a token store counts as stored.
  save_fail = signin::kErrNoTokenStore;
  // The restored provider makes this run go through SSO again, so there is a refresh token to
  // store and the store's error is really met.
  ASSERT_TRUE(Run());
  EXPECT_EQ(Reload(path).session, "s-1");
}

TEST_F(CliprofileLogin, APinnedPasskeyThatFailsGivesTheAdvice) {
  Profile p = Reload(path);
  // Any stored id makes the request a pinned one; the bytes need not belong to a real passkey.
  p.PasskeyID = Bytes{1, 2, 3};
  ASSERT_TRUE(p.Save(path));
  passkey->fail = Error::New("signin: the authenticator answered nothing");
  Result<Response> r = Run();
  ASSERT_FALSE(r);
  // The authenticator's plain error comes back as kErrPasskeyNoAnswer, since a pinned failure
  // passes through the profile's advice.
  EXPECT_TRUE(Is(r.error(), kErrPasskeyNoAnswer)) << r.error().text();
  ASSERT_FALSE(Run({.AnyPasskey = true}));
  // Both runs stopped at the passkey, so no request was made.
  EXPECT_TRUE(control.All().empty());
}

}  // namespace login_test
}  // namespace korvel::cliprofile

namespace korvel::cliprofile {
namespace login_test {

TEST_F(CliprofileLogin, AVisitsProfileKeepsTokensAsItsHomeSays) {
  Profile visit = Reload(path);
  // The visit exists only in memory and points at a home file that hasn't been written yet.
  visit.Home = HomeSeat{.path = Path("home.json")};
  // The home's file doesn't load: nothing may be kept.
  EXPECT_EQ(tokenStore(visit), "none");
  EXPECT_FALSE(keepsToken(visit));
  Profile home = Reload(path);
  home.LinuxTokenStore = "keyring";
  ASSERT_TRUE(home.Save(Path("home.json")));
  EXPECT_EQ(tokenStore(visit), "keyring");
  EXPECT_TRUE(keepsToken(visit));
  // Without a home the profile's own setting counts again, so "none" now decides although the home
  // file on disk still says "keyring".
  visit.Home.reset();
  visit.LinuxTokenStore = "none";
  EXPECT_FALSE(keepsToken(visit));
}

}  // namespace login_test
}  // namespace korvel::cliprofile
