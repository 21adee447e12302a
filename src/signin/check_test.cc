/*
 * Tests the sign-in diagnosis at two levels. The first group calls claims, accessProblem and
 * clockProblem directly on handmade input, with no server and a fixed time. The second runs the
 * whole of Check against a test identity provider and a scripted browser, and compares the list of
 * step names and the detail of chosen items. The messages are compared as full texts in most
 * places, so a change of wording in check.cc has to be made here too.
 */
#include "signin/check.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "auth/testing/idp.h"
#include "base/encoding.h"

namespace korvel::signin {
namespace {

using auth::testing::ScriptedBrowser;
using auth::testing::SignInKnobs;
using auth::testing::TestIdp;
namespace bj = boost::json;

// Malformed JSON, or JSON that isn't an object, throws and fails the test instead of passing on an
// empty object.
bj::object Obj(std::string_view json) { return bj::parse(json).as_object(); }

TEST(SigninCheckPieces, Claims) {
  const std::string payload = B64UrlEncode(std::string("{\"a\":\"b\"}"));
  Result<bj::object> ok = claims("h." + payload + "==.s");  // stray padding still decodes
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)["a"], "b");
  // The cases follow the order of the tests in claims: number of parts, base64url, JSON. "*" is
  // outside the base64url alphabet, while "[1" is encoded properly and so gets as far as the JSON
  // parser.
  struct Case {
    std::string token;
    std::string prefix;
  } cases[] = {
      {"a.b", "not a JWT"},
      {"a.b.c.d", "not a JWT"},
      {"h.*.s", "its payload isn't base64url: "},
      {"h." + B64UrlEncode(std::string("[1")) + ".s", "its payload isn't JSON: "},
  };
  for (const Case& c : cases) {
    Result<bj::object> got = claims(c.token);
    // ASSERT rather than EXPECT, since error() is read next and a result that succeeded has none.
    ASSERT_FALSE(got) << c.token;
    // rfind from position 0 can only match at the start, so this means "begins with". The rest of
    // the message comes from the decoder or the parser and is left open.
    EXPECT_EQ(got.error().text().rfind(c.prefix, 0), 0u) << got.error().text();
  }
}

TEST(SigninCheckPieces, AccessProblem) {
  const std::string iss = "https://login.example.com/t/v2.0";
  struct Case {
    const char* name;
    std::string claims;
    std::string want;
  } cases[] = {
      {"good", R"({"iss":")" + iss + R"(","aud":"c1","ver":"2.0"})", ""},
      {"audience list holds it", R"({"iss":")" + iss + R"(","aud":["x","c1"],"ver":"2.0"})", ""},
      {"v1 first, even with api:// audience",
       R"({"iss":")" + iss + R"(","aud":"api://c1","ver":"1.0"})",
       "a v1 access token (issuer \"" + iss +
           "\", version \"1.0\"): set the app manifest's requestedAccessTokenVersion to 2"},
      {"v1 issuer", R"({"iss":"https://sts.windows.net/t/","aud":"c1"})",
       "a v1 access token (issuer \"https://sts.windows.net/t/\", version \"\"): set the app "
       "manifest's requestedAccessTokenVersion to 2"},
      {"other tenant", R"({"iss":"https://login.example.com/u/v2.0","aud":"c1","ver":"2.0"})",
       "its issuer is \"https://login.example.com/u/v2.0\", not \"" + iss +
           "\": a token from another tenant (sign in to the tenant the issuer names)"},
      {"api audience", R"({"iss":")" + iss + R"(","aud":"api://c1","ver":"2.0"})",
       "its audience is \"api://c1\", not the client id \"c1\": a v1 audience; set "
       "requestedAccessTokenVersion to 2"},
      {"no version", R"({"iss":")" + iss + R"(","aud":"c1"})",
       "version \"\", not 2.0: set the app manifest's requestedAccessTokenVersion to 2"},
      {"graph audience list", R"({"iss":")" + iss + R"(","aud":["00000003","x"],"ver":"2.0"})",
       "its audience is [00000003 x], not the client id \"c1\": not Korvel's API (the scope "
       "\"api://c1/.default\" must be api://<client id>/.default)"},
  };
  // The expected issuer, client id and scope are the same for each row; only the claims vary.
  for (const Case& c : cases)
    EXPECT_EQ(accessProblem(Obj(c.claims), iss, "c1", "api://c1/.default"), c.want) << c.name;
}

TEST(SigninCheckPieces, ClockProblem) {
  // A fixed time keeps the limits exact, with no dependence on how fast the test runs.
  const Time now = Time(std::chrono::seconds(1'700'000'000));
  struct Case {
    // The token's iat minus now, in seconds. The pairs -600/-601 and 300/301 sit on either side of
    // the two limits.
    int64_t offset;
    bool ok;
    std::string skew;
  } cases[] = {
      {-540, true, "-9m0s"},   {-600, true, "-10m0s"}, {-601, false, "-10m1s"},
      {-660, false, "-11m0s"}, {300, true, "5m0s"},    {301, false, "5m1s"},
      {360, false, "6m0s"},    {0, true, "0s"},        {3723, false, "1h2m3s"},
  };
  for (const Case& c : cases) {
    // For -601 the iat is 1'699'999'399, the skew comes back as -601 seconds, and the message says
    // "-10m1s".
    bj::object cl{{"iat", 1'700'000'000 + c.offset}};
    auto [problem, skew] = clockProblem(cl, now);
    // The skew has to be right for failing rows too, not just for those that pass.
    EXPECT_EQ(skew.count(), c.offset);
    EXPECT_EQ(FormatSkew(skew), c.skew);
    if (c.ok) {
      EXPECT_EQ(problem, "") << c.offset;
    } else {
      EXPECT_EQ(problem, "the access token's iat is " + c.skew +
                             " from this machine's clock: fix the clock (control allows 5 min, "
                             "plus Entra's backdating)");
    }
  }
  // An iat written as a text is treated like a missing one.
  EXPECT_EQ(clockProblem(Obj(R"({"iat":"1"})"), now).first, "the access token has no iat");
}

// GoogleTest makes a new fixture for each TEST_F, so provider and browser start fresh in each
// test. The name differs from SigninCheckPieces because one suite can't mix TEST and TEST_F.
struct SigninCheck : ::testing::Test {
  TestIdp idp;
  ScriptedBrowser browser;
  CheckReport Run(std::string_view group, SignInKnobs k = {}) {
    // Set again on each run, so that a table of cases can share one fixture without a knob
    // carrying over to the next.
    idp.SetSignIn(std::move(k));
    Flow f;
    f.sso = {idp.base(), "client-1", "api://client-1/.default"};
    f.open = browser.Opener();
    return Check(Context::Background(), f, group, "nonce-9", Clock());
  }
  // The clock item passes only if the provider's iat is near this time, so the real clock is used
  // here. The cast is needed where the system clock ticks in another unit than Time.
  static Time Clock() {
    return std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now());
  }
  // Marks a failed item with "!", as in "refresh!", so that one comparison covers which steps ran,
  // their order and their results.
  static std::vector<std::string> Names(const CheckReport& r) {
    std::vector<std::string> out;
    for (const auto& i : r.checks) out.push_back(i.name + (i.ok ? "" : "!"));
    return out;
  }
};

TEST_F(SigninCheck, AllGood) {
  CheckReport r = Run("group-a");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.issuer, idp.issuer());
  // The indexes used below depend on this order: 5 is auth-time, 6 is groups-id and 8 is refresh.
  EXPECT_EQ(Names(r),
            (std::vector<std::string>{"discovery", "sign-in", "id-token", "access-token", "clock",
                                      "auth-time", "groups-id", "groups-access", "refresh"}));
  EXPECT_EQ(r.checks[6].detail, "1 groups, including group-a");
  EXPECT_EQ(r.checks[5].detail, "no auth_time (normal for Entra): leave oidc_max_auth_age unset");
  EXPECT_EQ(r.checks[8].detail,
            "a refresh returns a new access token for Korvel's API (\"api://client-1/.default\"), "
            "as each step-up needs");
}

TEST_F(SigninCheck, Faults) {
  struct Case {
    const char* name;
    std::string group;
    SignInKnobs knobs;
    std::vector<std::string> names;
    // The index in the report of the one item whose detail is compared. names covers the whole
    // report.
    size_t item;
    std::string detail;
  };
  SignInKnobs no_refresh;
  no_refresh.no_refresh_token = true;
  // Gives the two tokens different faults. The ID token names a groups source and fails for any
  // group; the access token lists a, b and c, so it passes when no group is asked for and fails
  // for group-z. Two cases use it for that reason.
  SignInKnobs overage;
  overage.shape = [](bj::object& id, bj::object& access) {
    id["_claim_names"] = bj::object{{"groups", "src1"}};
    access["groups"] = bj::array{"a", "b", "c"};
  };
  // Only the nonce is changed, which shows that a wrong ID token doesn't stop the later steps.
  SignInKnobs bad_id;
  bad_id.shape = [](bj::object& id, bj::object&) { id["nonce"] = "other"; };
  // The refreshed access token is expected to fail along with the first one, because both go
  // through accessProblem.
  SignInKnobs bad_access;
  bad_access.shape = [](bj::object&, bj::object& access) {
    access["ver"] = "1.0";
    access.erase("groups");
  };
  // There is no dot in it, so claims sees one part and the report ends at the third item.
  SignInKnobs garbled;
  garbled.id_token_text = "not-a-token";
  SignInKnobs refused;
  refused.authorize_error = "access_denied";
  refused.authorize_error_description = "no";
  Case cases[] = {
      {"no refresh token",
       "",
       no_refresh,
       {"discovery", "sign-in", "id-token", "access-token", "clock", "auth-time", "groups-id",
        "groups-access", "refresh!"},
       8,
       "no refresh token: the app needs the offline_access permission"},
      {"group overage",
       "",
       overage,
       {"discovery", "sign-in", "id-token", "access-token", "clock", "auth-time", "groups-id!",
        "groups-access", "refresh"},
       6,
       "group overage: the token names a groups source instead of groups; emit only groups "
       "assigned to the application"},
      {"missing group",
       "group-z",
       overage,
       {"discovery", "sign-in", "id-token", "access-token", "clock", "auth-time", "groups-id!",
        "groups-access!", "refresh"},
       7,
       "3 groups, without \"group-z\": assign that group to the app and put this person in it"},
      {"another nonce",
       "",
       bad_id,
       {"discovery", "sign-in", "id-token!", "access-token", "clock", "auth-time", "groups-id",
        "groups-access", "refresh"},
       2,
       "it carries another nonce than the request's"},
      {"v1 access token",
       "",
       bad_access,
       {"discovery", "sign-in", "id-token", "access-token!", "clock", "auth-time", "groups-id",
        "groups-access!", "refresh!"},
       7,
       "no groups claim: Token configuration, Add groups claim, Groups assigned to the "
       "application, ID and Access, Group ID"},
      {"undecodable id token", "", garbled, {"discovery", "sign-in", "id-token!"}, 2, "not a JWT"},
      {"sign-in refused", "", refused, {"discovery", "sign-in!"}, 1, "signin: access_denied: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckReport r = Run(c.group, c.knobs);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Names(r), c.names);
    // Stops the test before the index below could go past the end of a shorter report.
    ASSERT_LT(c.item, r.checks.size());
    EXPECT_EQ(r.checks[c.item].detail, c.detail);
  }
}

TEST_F(SigninCheck, StopsAtDiscovery) {
  // The added slash is the only difference from the configured issuer, and it has to be enough to
  // fail discovery.
  idp.SetDiscoveryIssuer(idp.base() + "/");
  CheckReport r = Run("");
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.checks.size(), 1u);
  EXPECT_EQ(r.checks[0].detail,
            "signin: " + idp.base() + "'s discovery document names issuer \"" + idp.base() +
                "/\" (the issuer must be exact: https://login.microsoftonline.com/<tenant "
                "id>/v2.0, no trailing slash)");
  // The run must end before the browser is asked to open anything.
  EXPECT_EQ(browser.opened(), "");
}

}  // namespace
}  // namespace korvel::signin
