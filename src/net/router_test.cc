#include "net/router.h"

#include <gtest/gtest.h>

namespace korvel::net {
namespace {

Request Req(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

// A handler answering the pattern it was registered under and the values
// of the wildcards it knows.
RouteHandler Tell(std::string pattern) {
  return [pattern](const Request&, const PathValues& v) {
    Response r;
    r.body = pattern + "|" + v.Get("org") + "|" + v.Get("noun") + "|" + v.Get("verb");
    return r;
  };
}

Router Table(const std::vector<std::string>& patterns) {
  Router rt;
  for (const std::string& p : patterns) EXPECT_TRUE(rt.Handle(p, Tell(p))) << p;
  return rt;
}

TEST(Router, PicksTheMostSpecificPatternAndDecodesSegmentsOneByOne) {
  Router rt =
      Table({"GET /v1/admin/verbs", "GET /v1/admin/trust/{org}", "POST /v1/admin/{noun}/{verb}",
             "POST /v1/admin/auth/signup", "/v1/admin/", "POST /v1/admin/org/{verb}"});
  struct Case {
    std::string method, target;
    std::string body;  // pattern|org|noun|verb, or empty for none
    int status = 200;
  } cases[] = {
      {"GET", "/v1/admin/verbs", "GET /v1/admin/verbs|||"},
      {"GET", "/v1/admin/verbs?x=1", "GET /v1/admin/verbs|||"},
      {"GET", "/v1/admin/trust/org_1", "GET /v1/admin/trust/{org}|org_1||"},
      {"POST", "/v1/admin/device/list", "POST /v1/admin/{noun}/{verb}||device|list"},
      // "%20" stays inside its segment; "%2F" never splits one.
      {"POST", "/v1/admin/org/nat-prefix%20add", "POST /v1/admin/org/{verb}|||nat-prefix add"},
      {"POST", "/v1/admin/a%2Fb/c", "POST /v1/admin/{noun}/{verb}||a/b|c"},
      // A literal segment beats a wildcard, a method beats none.
      {"POST", "/v1/admin/auth/signup", "POST /v1/admin/auth/signup|||"},
      {"POST", "/v1/admin/org/show", "POST /v1/admin/org/{verb}|||show"},
      // The prefix takes what nothing longer matches, under any method.
      {"DELETE", "/v1/admin/org/show", "/v1/admin/|||"},
      {"GET", "/v1/admin/auth/signup", "/v1/admin/|||"},
      {"PUT", "/v1/admin/", "/v1/admin/|||"},
      {"GET", "/v1/admin/a/b/c/d", "/v1/admin/|||"},
      // Outside every pattern, not in clean form, or not decoding: 404.
      {"GET", "/v1/admin", "", 404},
      {"GET", "/v1/other", "", 404},
      {"GET", "/v1/admin/../admin/verbs", "", 404},
      {"GET", "/v1//admin/verbs", "", 404},
      {"GET", "/v1/admin/trust/%zz", "", 404},
      {"GET", "", "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r = Req(c.method, c.target);
    Response got = rt.Serve(r);
    EXPECT_EQ(got.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(got.body, c.body);
      EXPECT_EQ(rt.Pattern(r), c.body.substr(0, c.body.find('|')));
    } else {
      EXPECT_EQ(got.body, "404 page not found\n");
      EXPECT_EQ(rt.Pattern(r), "");
    }
  }
}

TEST(Router, AnotherMethodOnAKnownPathIs405WithoutAPattern) {
  Router rt = Table({"GET /v1/admin/verbs", "POST /v1/admin/verbs", "GET /v1/admin/trust/{org}",
                     "POST /v1/admin/{noun}/{verb}"});
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"DELETE", "/v1/admin/verbs", "GET, POST"},
      {"GET", "/v1/admin/org/show", "POST"},
      {"HEAD", "/v1/admin/trust/x", "GET, POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r = Req(c.method, c.target);
    Response got = rt.Serve(r);
    EXPECT_EQ(got.status, 405);
    EXPECT_EQ(got.headers.Get("Allow"), c.allow);
    EXPECT_EQ(got.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(rt.Pattern(r), "");
  }
  // {noun}/{verb} takes a POST of the trust path: served, not 405.
  EXPECT_EQ(rt.Pattern(Req("POST", "/v1/admin/trust/x")), "POST /v1/admin/{noun}/{verb}");
  // An empty wildcard segment matches nothing.
  EXPECT_EQ(rt.Serve(Req("GET", "/v1/admin/trust/")).status, 404);
}

TEST(Router, RefusesMalformedAndConflictingPatterns) {
  Router rt;
  ASSERT_TRUE(rt.Handle("GET /a/{x}", Tell("a")));
  for (std::string_view p : {"GET /a/{y}", "", "a/b", "get /a", "GET /a//b", "GET /a/{x",
                             "GET /a/b{x}", "GET /a/{}", "GET /{x}/{x}", "GET /a/./b"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(rt.Handle(p, Tell("p")));
  }
  // Same path under another method, or as a prefix, is another pattern.
  EXPECT_TRUE(rt.Handle("POST /a/{y}", Tell("b")));
  EXPECT_TRUE(rt.Handle("/a/{x}/", Tell("c")));
  EXPECT_FALSE(rt.Handle("GET /b", Handler()));
}

TEST(Router, AsHandlerServesItsOwnCopy) {
  Router rt = Table({"GET /x/{org}"});
  Handler h = rt.AsHandler();
  // The handler holds its own copy: later registrations don't reach it.
  ASSERT_TRUE(rt.Handle("GET /y", Tell("GET /y")));
  EXPECT_EQ(h(Req("GET", "/x/a%20b")).body, "GET /x/{org}|a b||");
  EXPECT_EQ(h(Req("GET", "/y")).status, 404);
}

}  // namespace
}  // namespace korvel::net
