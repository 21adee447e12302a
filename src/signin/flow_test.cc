/*
 * Checks Flow and the free functions declared beside it. The fixture's tests run against a
 * TestIdp, most with a ScriptedBrowser as the opener, and compare what the provider received, what
 * the call returned and which page the browser saw. Knobs on the provider and options on the
 * browser bring in delays, refusals and extra callbacks. Where visits are read, browser.Wait()
 * comes first, so the pages have been recorded. The tests of the pieces need no provider.
 */
#include "signin/flow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/testing/idp.h"
#include "base/testing/temp_dir.h"
#include "signin/check.h"

namespace korvel::signin {
namespace {

using auth::testing::ScriptedBrowser;
using auth::testing::SignInKnobs;
using auth::testing::TestIdp;

// A token that can't be read gives its error in angle brackets, so a failed comparison prints the
// reason. A claim that is absent or isn't a string gives "".
std::string Claim(const std::string& token, std::string_view key) {
  Result<boost::json::object> c = claims(token);
  if (!c) return "<" + c.error().text() + ">";
  const boost::json::value* v = c->if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

struct SigninFlow : ::testing::Test {
  TestIdp idp;
  // The browser is passed in because the tests need it with different options.
  Flow Make(ScriptedBrowser& b) {
    Flow f;
    f.sso = {idp.issuer(), "client-1", "api://client-1/.default"};
    f.open = b.Opener();
    return f;
  }
  // The "<absent>" text tells a missing parameter from one that is present but empty.
  static std::string Form(const std::string& form, std::string_view key) {
    return net::QueryParam(form, key).value_or("<absent>");
  }
};

TEST_F(SigninFlow, SignInWithPkce) {
  ScriptedBrowser browser;
  Flow f = Make(browser);
  f.hint = "ann@example.com";
  const auto start = std::chrono::steady_clock::now();
  Result<Tokens> t = f.SignIn(Context::Background(), "nonce-1");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(t) << t.error().text();
  browser.Wait();
  EXPECT_EQ(Claim(t->id_token, "nonce"), "nonce-1");
  EXPECT_FALSE(t->access_token.empty());
  EXPECT_FALSE(t->refresh_token.empty());
  // The stop doesn't wait out its bound once the page is written.
  EXPECT_LT(took, std::chrono::milliseconds(1500));

  const std::string q = idp.last_authorize_query();
  EXPECT_EQ(Form(q, "scope"), "openid profile email offline_access api://client-1/.default");
  EXPECT_EQ(Form(q, "login_hint"), "ann@example.com");
  EXPECT_EQ(Form(q, "code_challenge_method"), "S256");
  EXPECT_EQ(Form(q, "redirect_uri").rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(Form(q, "state").size(), 43u);
  const std::string form = idp.last_token_form();
  EXPECT_EQ(Form(form, "grant_type"), "authorization_code");
  EXPECT_EQ(Form(form, "code_verifier").size(), 43u);
  // The provider must see the same redirect_uri in both requests, so the two recorded values are
  // compared with each other and not with a fixed text.
  EXPECT_EQ(Form(form, "redirect_uri"), Form(q, "redirect_uri"));

  const auto visits = browser.visits();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].status, 200);
  EXPECT_NE(visits[0].body.find("You\u2019re signed in"), std::string::npos);
  EXPECT_NE(visits[0].body.find("<html lang=\"en\" data-close>"), std::string::npos);
  EXPECT_EQ(visits[0].headers.Get("Cache-Control"), "no-store");
}

TEST_F(SigninFlow, EmptyScopeAndNoHint) {
  ScriptedBrowser browser;
  Flow f = Make(browser);
  // SignIn still joins the fixed scopes and this empty one with a space; the exact comparison
  // below shows that the space is trimmed.
  f.sso.api_scope = "";
  ASSERT_TRUE(f.SignIn(Context::Background(), "n"));
  const std::string q = idp.last_authorize_query();
  EXPECT_EQ(Form(q, "scope"), "openid profile email offline_access");
  EXPECT_EQ(Form(q, "login_hint"), "<absent>");
}

// The foreign request gets its page at once and leaves the slot empty, so the real callback after
// it can still complete the sign-in.
TEST_F(SigninFlow, ForeignCallbackKeepsTheFlowWaiting) {
  ScriptedBrowser browser({.foreign_first = true});
  Flow f = Make(browser);
  Result<Tokens> t = f.SignIn(Context::Background(), "n");
  ASSERT_TRUE(t) << t.error().text();
  browser.Wait();
  const auto visits = browser.visits();
  ASSERT_EQ(visits.size(), 2u);
  EXPECT_EQ(visits[0].status, 400);
  EXPECT_NE(visits[0].body.find("This sign-in didn\u2019t start here"), std::string::npos);
  EXPECT_EQ(visits[1].status, 200);
}

// The exchange takes 300 ms and the second request comes after 100 ms, so it arrives while SignIn
// is still in token(). By then Wait has emptied the slot, and the second code is accepted into it
// but never read.
TEST_F(SigninFlow, SecondCallbackDuringTheExchange) {
  SignInKnobs k;
  k.token_delay = std::chrono::milliseconds(300);
  idp.SetSignIn(k);
  ScriptedBrowser browser({.again_after = std::chrono::milliseconds(100)});
  Flow f = Make(browser);
  ASSERT_TRUE(f.SignIn(Context::Background(), "n"));
  browser.Wait();
  const auto visits = browser.visits();
  ASSERT_EQ(visits.size(), 2u);
  // The first callback shows success; the second, waiting behind the
  // first one's exchange, shows the stopped sign-in once it returned.
  int ok = 0, stopped = 0;
  // The pages are counted and not indexed, so the test doesn't depend on the order in which the
  // two were recorded.
  for (const auto& v : visits) {
    if (v.status == 200) ++ok;
    if (v.status == 400 && v.body.find("token_exchange") != std::string::npos &&
        v.body.find("the sign-in stopped") != std::string::npos)
      ++stopped;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(stopped, 1);
  // One request shows that the second callback's code was never exchanged.
  EXPECT_EQ(idp.token_requests(), 1);
}

TEST_F(SigninFlow, ProviderAndTokenRefusals) {
  struct Case {
    const char* name;
    SignInKnobs knobs;
    // The page and the returned error are checked apart, because they differ: after a refused
    // exchange the page carries the code token_exchange and the message without its "signin: "
    // prefix.
    std::string want_error, want_page_code, want_page_desc;
  };
  SignInKnobs authz;
  authz.authorize_error = "access_denied";
  authz.authorize_error_description = "The person said no";
  SignInKnobs token;
  token.token_error = "invalid_client";
  token.token_error_description = "bad secret";
  SignInKnobs blank;
  // Three spaces aren't an empty error, so Callback still treats this as a refusal. The message
  // keeps them, which with the format's own space makes four between the colons, and the page
  // shows "error" in place of the blank code.
  blank.authorize_error = "   ";
  Case cases[] = {
      {"provider error", authz, "signin: access_denied: The person said no", "access_denied",
       "The person said no"},
      {"token refusal", token, "signin: the provider refused (invalid_client): bad secret",
       "token_exchange", "the provider refused (invalid_client): bad secret"},
      {"blank error", blank, "signin:    : ", "<b>error</b>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idp.SetSignIn(c.knobs);
    ScriptedBrowser browser;
    Flow f = Make(browser);
    Result<Tokens> t = f.SignIn(Context::Background(), "n");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), c.want_error);
    browser.Wait();
    const auto visits = browser.visits();
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].status, 400);
    EXPECT_NE(visits[0].body.find(c.want_page_code), std::string::npos) << visits[0].body;
    // An empty want_page_desc is found in any body, so the blank row checks no description.
    EXPECT_NE(visits[0].body.find(c.want_page_desc), std::string::npos);
  }
}

TEST_F(SigninFlow, TheContextEndsAWaitingSignIn) {
  // The stalled browser brings no answer, which leaves the 200 ms deadline as the way out of the
  // wait.
  ScriptedBrowser browser({.stall = true});
  Flow f = Make(browser);
  Result<Tokens> t =
      f.SignIn(Context::Background().WithTimeout(std::chrono::milliseconds(200)), "n");
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), kErrDeadlineExceeded));
}

TEST_F(SigninFlow, Discovery) {
  struct Case {
    const char* name;
    std::string issuer;  // configured
    // Empty here or in token_endpoint keeps the provider's own value, which is why the "exact" row
    // passes with both empty.
    std::string doc_issuer;
    std::string token_endpoint;
    std::string want;  // empty: passes
  };
  const std::string base = idp.base();
  Case cases[] = {
      {"exact", base, "", "", ""},
      {"trailing slash configured", base + "/", base, "",
       "signin: " + base + "/'s discovery document names issuer \"" + base + "\""},
      {"plain http elsewhere", base, "", "http://idp.example.com/token",
       "signin: " + base + "'s endpoint \"http://idp.example.com/token\" isn't HTTPS"},
      {"localhost", base, "", "http://localhost:9/token", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idp.SetDiscoveryIssuer(c.doc_issuer);
    SignInKnobs k;
    k.token_endpoint = c.token_endpoint;
    idp.SetSignIn(k);
    Flow f;
    f.sso.issuer = c.issuer;
    Result<Endpoints> ep = f.discover(Context::Background());
    // The ports and paths of the endpoints are never contacted: discover only judges their text,
    // so "localhost:9" passes with nothing listening there.
    if (c.want.empty()) {
      EXPECT_TRUE(ep) << ep.error().text();
    } else {
      ASSERT_FALSE(ep);
      EXPECT_EQ(ep.error().text(), c.want);
    }
  }
  idp.PublishRaw("");
  idp.SetStatus(500);
  Flow f;
  f.sso.issuer = base;
  idp.SetDiscoveryIssuer("");
  // The body is read whatever the status.
  EXPECT_TRUE(f.discover(Context::Background()));
}

TEST(SigninFlowPieces, SecureEndpointAndForm) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://login.example.com/x", true},
      {"HTTPS://login.example.com/x", true},
      {"http://127.0.0.1:8080/token", true},
      {"http://127.9.9.9/token", true},
      {"http://[::1]:80/token", true},
      {"http://localhost/token", true},
      {"http://login.example.com/", false},
      {"http://10.0.0.1/", false},
      {"ftp://127.0.0.1/", false},
      {"https:///nohost", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(secureEndpoint(c.url), c.ok) << c.url;
  // Form is a sorted map, so "a" comes out first though it is given second. The '&' inside a value
  // is escaped, which keeps it from reading as a separator.
  EXPECT_EQ(EncodeForm({{"b", "x y&z"}, {"a", "é/~"}}), "a=%C3%A9%2F~&b=x+y%26z");
  EXPECT_EQ(random32().size(), 43u);
  // Two equal draws of 256 random bits are too unlikely to make this fail by chance.
  EXPECT_NE(random32(), random32());
}

// The opener gets the URL as one argument word, never through a shell; a
// missing opener is an error.
TEST(SigninFlowPieces, OpenBrowser) {
  namespace fs = std::filesystem;
  const korvel::testing::TempDir tmp("opener-");
  const fs::path dir = tmp.path();
  const fs::path out = dir / "args";
  {
    std::ofstream script(dir / "xdg-open");
    // The script writes its argument count and first argument to a .tmp file and then renames it,
    // so the loop below, which waits for the final name, can't read a half-written file. mv is
    // given by its full path because PATH will hold only this directory.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << out.string() << ".tmp' && /bin/mv '"
           << out.string() << ".tmp' '" << out.string() << "'\n";
  }
  // The file needs execute permission, or the spawn would fail instead of running the script.
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  // Copied before setenv, which may make the pointer from getenv invalid.
  const std::string saved = old ? old : "";
  ::setenv("PATH", dir.c_str(), 1);
  // The space, the semicolon and the $(...) would each matter to a shell; if one read this text,
  // the touch would create the file "bad".
  const std::string url = "http://127.0.0.1:1/a?x=1&y=$(touch " + (dir / "bad").string() + ") z;w";
  Status st = OpenBrowser(url);
  // OpenBrowser returns once the child has started, not when it is done, so the output is polled
  // for up to 200 times 10 ms, or 2 s.
  for (int i = 0; i < 200 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // With the script gone, PATH leads to no xdg-open, which gives the second call its error.
  fs::remove(dir / "xdg-open");
  Status missing = OpenBrowser(url);
  ::setenv("PATH", saved.c_str(), 1);
  // Checked only after PATH is restored: a failed ASSERT leaves the test at once and would
  // otherwise pass the changed PATH on to later tests.
  ASSERT_TRUE(st) << st.error().text();
  std::ifstream in(out);
  std::string count, arg;
  std::getline(in, count);
  std::getline(in, arg);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, url);
  EXPECT_FALSE(fs::exists(dir / "bad"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "signin: can't start xdg-open to open the browser: No such file or directory");
}

TEST_F(SigninFlow, Refresh) {
  ScriptedBrowser browser;
  Flow f = Make(browser);
  Result<Tokens> t = f.SignIn(Context::Background(), "n");
  ASSERT_TRUE(t);
  Result<Tokens> r = f.Refresh(Context::Background(), t->refresh_token);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->access_token.empty());
  EXPECT_NE(r->refresh_token, t->refresh_token);
  const std::string form = idp.last_token_form();
  EXPECT_EQ(Form(form, "scope"), "offline_access api://client-1/.default");
  EXPECT_EQ(Form(form, "grant_type"), "refresh_token");
  // The first refresh replaced this token, so using it again must be refused. The provider's code
  // and description have to appear in the error unchanged.
  Result<Tokens> again = f.Refresh(Context::Background(), t->refresh_token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "signin: the provider refused (invalid_grant): the refresh token is unknown");
}

}  // namespace
}  // namespace korvel::signin
