/*
 * Runs Consent::Run against a TestIdp and a scripted browser, and checks both the returned result
 * and the page the browser was shown. Input that must be refused comes first, with an opener that
 * records whether it was called. The later tests take the fixture's Consent and vary one part of
 * it: the provider's answer, the opener or the listener. Where visits are read, browser.Wait()
 * comes first, because the result is handed to Run before the page is sent.
 */
#include "signin/consent.h"

#include <gtest/gtest.h>

#include "auth/testing/idp.h"
#include "net/client.h"

namespace korvel::signin {
namespace {

using auth::testing::ScriptedBrowser;
using auth::testing::SignInKnobs;
using auth::testing::TestIdp;

// The mixed-case rows show that the shared names are matched after lowercasing, while the message
// quotes the input as typed. The row of 255 letters is one past the longest accepted name. Run
// checks the client id after the tenant, so the last row needs a valid tenant.
TEST(SigninConsentFlags, RefusedBeforeAnythingOpens) {
  struct Case {
    std::string tenant, client;
    std::string want;
  } cases[] = {
      {"Common", "c", "--tenant \"Common\": name your own tenant (its id, or a verified domain)"},
      {"ORGANIZATIONS", "c",
       "--tenant \"ORGANIZATIONS\": name your own tenant (its id, or a verified domain)"},
      {"consumers", "c",
       "--tenant \"consumers\": name your own tenant (its id, or a verified domain)"},
      {"a", "c", "--tenant \"a\" isn't a tenant id or domain"},
      {"-org.example", "c", "--tenant \"-org.example\" isn't a tenant id or domain"},
      {"org/../x", "c", "--tenant \"org/../x\" isn't a tenant id or domain"},
      {std::string(255, 'a'), "c",
       "--tenant \"" + std::string(255, 'a') + "\" isn't a tenant id or domain"},
      {"org.example", "", "--client-id is required: Korvel's app id"},
  };
  for (const Case& c : cases) {
    bool opened = false;
    Consent k{c.tenant, c.client, "", [&](const std::string&) {
                opened = true;
                return Ok();
              }};
    Result<ConsentResult> got = k.Run(Context::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_FALSE(opened);
  }
}

struct SigninConsent : ::testing::Test {
  TestIdp idp;
  ScriptedBrowser browser;
  Consent Make(std::string tenant) {
    // Run has to strip the slash added here, or the URL checked in Granted would hold two in a
    // row.
    return Consent{std::move(tenant), "client-1", idp.base() + "/", browser.Opener()};
  }
};

TEST_F(SigninConsent, Granted) {
  Consent k = Make("my-org.example.com");
  Result<ConsentResult> got = k.Run(Context::Background());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->tenant, "my-org.example.com");
  EXPECT_TRUE(got->granted);
  browser.Wait();
  // With a start of 0, rfind can match only at the beginning, so this is a prefix test. It stops
  // before the port and the state, which aren't known in advance.
  EXPECT_EQ(
      browser.opened().rfind(
          idp.base() + "/my-org.example.com/"
                       "adminconsent?client_id=client-1&redirect_uri=http%3A%2F%2F127.0.0.1%3A",
          0),
      0u)
      << browser.opened();
  const auto visits = browser.visits();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].status, 200);
  EXPECT_NE(visits[0].body.find("Korvel is approved for your organization"), std::string::npos);
}

TEST_F(SigninConsent, RefusedAnswers) {
  struct Case {
    std::string answer;
    std::string want, page;
  } cases[] = {
      {"error=access_denied&error_description=The+admin+said+no",
       "consent: access_denied: The admin said no", "The admin said no"},
      {"tenant=x", "consent: the tenant answered without admin_consent=True", "not_approved"},
      {"admin_consent=yes", "consent: the tenant answered without admin_consent=True",
       "The tenant answered without admin_consent=True."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    SignInKnobs knobs;
    knobs.consent_answer = c.answer;
    idp.SetSignIn(knobs);
    // A new browser for each row, so that visits() holds this row's page alone.
    ScriptedBrowser b;
    Consent k = Make("org.example");
    k.open = b.Opener();
    Result<ConsentResult> got = k.Run(Context::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    b.Wait();
    ASSERT_EQ(b.visits().size(), 1u);
    EXPECT_EQ(b.visits()[0].status, 400);
    EXPECT_NE(b.visits()[0].body.find(c.page), std::string::npos);
  }
}

// Only the first request with the right state is handled: a reload sees the
// foreign page.
TEST_F(SigninConsent, OneRequestHandled) {
  SignInKnobs knobs;
  // The parameter's name must match in its exact case and its value in any: ADMIN_CONSENT=x must
  // not be taken for the answer, while TRUE must pass.
  knobs.consent_answer = "ADMIN_CONSENT=x&admin_consent=TRUE";
  idp.SetSignIn(knobs);
  Consent k = Make("org.example");
  // The browser follows the answer to the callback and then asks the
  // callback again with the same state, both while Run still listens (it
  // waits only once its opener has returned).
  struct Got {
    int status = 0;
    std::string body;
  } first, again;
  k.open = [&](const std::string& url) -> Status {
    net::HttpClient client(net::ClientOptions{});
    auto get = [&](const std::string& path) {
      net::ClientRequest req;
      req.path = path;
      return client.Do(Context::Background(), req);
    };
    auto at_idp = get(url);
    if (!at_idp) return Fail(at_idp.error());
    // The redirect is read from the header instead of being followed, so the same callback URL can
    // be requested twice.
    const std::string callback = at_idp->headers.Get("Location");
    for (Got* g : {&first, &again}) {
      // A failed request leaves the status at 0, which the checks below then report.
      if (auto resp = get(callback)) *g = {resp->status, resp->body};
    }
    return Ok();
  };
  Result<ConsentResult> got = k.Run(Context::Background());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->granted);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("This approval didn\u2019t start here"), std::string::npos);
}

// A loopback server that can't listen.
class NoPorts final : public LoopbackListener {
 public:
  Result<std::unique_ptr<Loopback>> Listen(Loopback::Handler) const override {
    return Fail("listen tcp 127.0.0.1:0: no ports");
  }
};

TEST_F(SigninConsent, ListenFailureAndTimeout) {
  Consent k = Make("org.example");
  k.listener = std::make_shared<NoPorts>();
  Result<ConsentResult> got = k.Run(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "listen tcp 127.0.0.1:0: no ports");
  // Run listens before it opens the browser, so a failed listen must leave no URL opened.
  EXPECT_EQ(browser.opened(), "");

  Consent slow = Make("org.example");
  slow.open = [](const std::string&) { return Ok(); };  // nobody answers
  // No request arrives to wake Run, so only the deadline ends this wait; with the plain background
  // context the call wouldn't return.
  got = slow.Run(Context::Background().WithTimeout(std::chrono::milliseconds(100)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded));
}

}  // namespace
}  // namespace korvel::signin
