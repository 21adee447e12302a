// korvel login on a visit's profile, against in-test controls for the home
// and the client org: when the visit runs first, what it is handed from the
// flags, and how its answers end the command.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "cli/test_cli_fixture.h"
#include "cliprofile/init.h"
#include "cliprofile/test_flows.h"
#include "cliprofile/visit.h"

namespace korvel::cli {
namespace visit_login_test {

using cliprofile::testing::Sent;

std::string Token(std::string_view payload) {
  return "eyJhbGciOiJub25lIn0." + B64UrlEncode(payload) + ".c2ln";
}

// The home profile (a TPM key, signed in, its passkey pinned) on the
// in-test home control, which vouches; the visit's profile for org_client
// on the client's control, which answers the visit as a case says and
// opens org_client to a sign-in.
class CliVisitLogin : public cliprofile::testing::Flows {
 protected:
  void SetUp() override {
    Flows::SetUp();
    SetProcessEntry(testing::Entry);
    tpm_keys["Korvel admin home"] = 7;
    const std::string home_path = Path("home.json");
    cliprofile::Profile home = Seed(home_path, "org_home");
    home.seed.clear();
    home.KeyName = "Korvel admin home";
    home.session = "sess_home";
    home.PasskeyID = ToBytes("home-passkey");
    ASSERT_TRUE(home.write(home_path));
    control.Answer([](const Sent& s) -> adminclient::Response {
      if (s.path != "/v1/admin/home/voucher") return {.ok = true};
      return {.ok = true,
              .result = json::RawJson{fmt::format(
                  R"({{"voucher":"voucher-env","home_trust":"trust-doc","not_after":{}}})",
                  UnixMilli(Now()) + 120'000)}};
    });
    client.Answer([this](const Sent& s) -> adminclient::Response {
      if (s.path == "/v1/admin/auth/visit") return visit_answer;
      if (s.path == "/v1/admin/auth/signin")
        return {.ok = true,
                .result = json::RawJson{
                    R"({"session":"sess_visit","orgs":[{"org":"org_client"}],"home_sso":[)"
                    R"({"issuer":"https://login.client.example","client_id":"app-1"}]})"}};
      return {.ok = true};
    });
    visit_path = Path("visit.json");
    Result<cliprofile::InitResult> made =
        cliprofile::initVisit(visit_path, {.API = client.URL(),
                                           .Aud = "ctl_client",
                                           .Org = "org_client",
                                           .RPOrigin = "https://localhost",
                                           .SSOIssuer = "https://login.client.example",
                                           .SSOClientID = "app-1",
                                           .Home = home_path});
    ASSERT_TRUE(made) << made.error().text();
    sso->sign_in = signin::Tokens{Token(R"({"iss":"https://login.client.example","sub":"s-1"})"),
                                  "access-1", ""};
  }

  // The client control's requests to route, in order.
  std::vector<Sent> To(std::string_view route) {
    std::vector<Sent> out;
    for (const Sent& s : client.All())
      if (s.path == route) out.push_back(s);
    return out;
  }

  cliprofile::testing::FakeControl client;
  adminclient::Response visit_answer{.ok = true, .result = json::RawJson{R"({"user":"usr_v"})"}};
  std::string visit_path;
};

// The first login visits with the flags' token and nonce, then signs in
// with a fresh nonce through the client org's SSO and the new passkey.
TEST_F(CliVisitLogin, VisitsFirstThenSignsInWithTheNewPasskey) {
  const std::string nonce = adminclient::NewNonce();
  const std::string token = Token(R"({"iss":"https://login.client.example","sub":"s-1"})");
  testing::Outcome o = testing::Exec({"login", "--profile", visit_path, "--oidc-token", token,
                                      "--nonce", nonce, "--name", "Ada", "--device-name", "pc"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.err,
            "Now a new passkey for org_client: this terminal asks you to set its PIN.\n"
            "Visiting from your home org org_home: this terminal asks for your PIN for your "
            "passkey there.\n"
            "Your home org vouched for this computer. Signing in with the new passkey: this "
            "terminal asks for its PIN.\n"
            "Signing in to Korvel: this terminal asks for your PIN.\n"
            "Opening your browser to sign in with https://login.client.example\n");
  EXPECT_EQ(o.out,
            "{\"ok\":true,\"result\":{\"session\":\"(stored in the profile)\",\"orgs\":[{"
            "\"org\":\"org_client\"}],\"home_sso\":[{\"issuer\":\"https://"
            "login.client.example\",\"client_id\":\"app-1\"}]}}\n");
  std::vector<Sent> visits = To("/v1/admin/auth/visit"), signins = To("/v1/admin/auth/signin");
  ASSERT_EQ(visits.size(), 1u);
  ASSERT_EQ(signins.size(), 1u);
  EXPECT_EQ(visits[0].Member("nonce"), json::Marshal(nonce));
  EXPECT_EQ(visits[0].Member("sso"), "{\"id_token\":" + json::Marshal(token) + "}");
  EXPECT_EQ(visits[0].Member("device_name"), "\"pc\"");
  EXPECT_EQ(visits[0].Member("home_visit"), "\"voucher-env\"");
  // The sign-in's proof is over a nonce of its own, with the browser's
  // token for it.
  EXPECT_NE(signins[0].Member("nonce"), json::Marshal(nonce));
  EXPECT_EQ(sso->sign_ins, 1);
  EXPECT_EQ(json::Marshal(sso->last_nonce), signins[0].Member("nonce"));
  EXPECT_EQ(passkey->registers, 1);
  EXPECT_EQ(passkey->asserts, 2) << "the home proof and the sign-in";
  cliprofile::Profile v = Reload(visit_path);
  EXPECT_EQ(v.session, "sess_visit");
  EXPECT_FALSE(v.PasskeyID.empty());

  // Signed in with its passkey, the profile visits again only when asked.
  testing::Outcome again = testing::Exec({"login", "--profile", visit_path});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(To("/v1/admin/auth/visit").size(), 1u);
  testing::Outcome asked = testing::Exec({"login", "--profile", visit_path, "--visit", "admin"});
  ASSERT_EQ(asked.code, 0) << asked.out << asked.err;
  EXPECT_EQ(To("/v1/admin/auth/visit").size(), 2u);
}

// A visit that doesn't succeed ends the login before any sign-in: its
// answer, or its error as a refusal answer, on one line.
TEST_F(CliVisitLogin, AFailedVisitEndsTheLogin) {
  struct Case {
    std::string name;
    std::vector<std::string> more;
    adminclient::Response answer;
    int code;
    std::string out;
  } cases[] = {
      {"refused by the client",
       {},
       {.error = "refused by policy: no", .code = "refused"},
       2,
       R"({"ok":false,"error":"refused by policy: no; the new passkey for localhost (Ada · )"
       R"(org_client) is still on this computer (Windows didn't delete it): remove it in )"
       R"(Settings \u003e Accounts \u003e Passkeys","code":"refused"})"
       "\n"},
      {"the client's other failure",
       {},
       {.error = "the store is down", .code = "error"},
       1,
       R"({"ok":false,"error":"the store is down","code":"error"})"
       "\n"},
      {"a tech visit",
       {"--visit", "tech"},
       {.ok = true},
       1,
       R"({"ok":false,"error":"a tech visit doesn't take a voucher: tech connect carries )"
       R"(your home's statement, and this client has no tech registration (korvel login )"
       R"x(--visit admin visits for the console)","code":"error"})x"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    visit_answer = c.answer;
    std::vector<std::string> words{"login", "--profile", visit_path, "--name", "Ada"};
    words.insert(words.end(), c.more.begin(), c.more.end());
    testing::Outcome o = testing::Exec(words);
    EXPECT_EQ(o.code, c.code) << o.out;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err.find("Signing in"), std::string::npos) << o.err;
  }
  EXPECT_TRUE(To("/v1/admin/auth/signin").empty());
  EXPECT_TRUE(Reload(visit_path).PasskeyID.empty());
}

}  // namespace visit_login_test
}  // namespace korvel::cli
