/*
 * Checks the callback page from its parts up to whole responses: the content security policy
 * computed from the page's HTML, the shortening of text, and the pages for success, failure and
 * foreign outcomes. The first two compare exact strings, while the last searches the rendered
 * bodies for what must and must not be there.
 */
#include "signin/callbackpage/page.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/sha256.h"

namespace korvel::signin::callbackpage {
namespace {

TEST(SigninPage, PolicyNeedsOneStyleAndOneScript) {
  // A style tag with an attribute isn't counted as a style block, so that case gives the same
  // error as a page without one.
  struct Case {
    const char* name;
    std::string html;
    std::string want_error;
  } cases[] = {
      {"no style", "<script>a</script>",
       "callbackpage: callback.html needs exactly one <style> block"},
      {"two styles", "<style>a</style><style>b</style><script>c</script>",
       "callbackpage: callback.html needs exactly one <style> block"},
      {"style with attributes", "<style media=\"x\">a</style><script>c</script>",
       "callbackpage: callback.html needs exactly one <style> block"},
      {"no script", "<style>a</style>",
       "callbackpage: callback.html needs exactly one <script> block"},
      {"two scripts", "<style>a</style><script>b</script><script>c</script>",
       "callbackpage: callback.html needs exactly one <script> block"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = PolicyOf(c.html);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want_error) << c.name;
  }
  Result<std::string> ok = PolicyOf("<head><style>\n p {}\n</style><script>x()</script>");
  ASSERT_TRUE(ok);
  // A browser hashes the exact text between the tags, so the newlines and the leading blank belong
  // to the hashed string. A hash of trimmed text would make the browser refuse the style.
  const Digest style = Sha256("\n p {}\n"), script = Sha256("x()");
  EXPECT_EQ(*ok, "default-src 'none'; style-src 'sha256-" + StdB64Encode(style) +
                     "'; script-src 'sha256-" + StdB64Encode(script) +
                     "'; img-src data:; font-src data:; base-uri 'none'; form-action 'none'; "
                     "frame-ancestors 'none'");
}

// The limit includes the ellipsis: 300 letters at limit 200 become 199 and an ellipsis, while
// exactly 200 stay whole. For "abcd efgh" at 6, the first five characters are "abcd ", and losing
// the blank leaves four and the ellipsis. Text after the first line break is dropped.
TEST(SigninPage, Shorten) {
  const std::string long_text(300, 'x');
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {long_text, 200, std::string(199, 'x') + "\u2026"},
      {std::string(200, 'y'), 200, std::string(200, 'y')},
      {"  first line  \r\nsecond", 64, "first line"},
      {"   ", 64, ""},
      {"abcd efgh", 6, "abcd\u2026"},                         // the cut's trailing blank goes
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},  // code points, not bytes
  };
  for (const Case& c : cases) EXPECT_EQ(Shorten(c.in, c.limit), c.want) << c.in;
}

TEST(SigninPage, Pages) {
  net::Response ok = Write(Outcome::kSuccess, "ignored", "");
  EXPECT_EQ(ok.status, 200);
  // The data-close attribute marks the success page; the failure page below has the plain tag.
  EXPECT_NE(ok.body.find("<html lang=\"en\" data-close>"), std::string::npos);
  EXPECT_NE(ok.body.find("<title>Signed in \u00b7 Korvel</title>"), std::string::npos);
  // A success page must not show the text passed to it.
  EXPECT_EQ(ok.body.find("ignored"), std::string::npos);
  EXPECT_EQ(ok.headers.Get("Content-Security-Policy"), Policy());
  EXPECT_EQ(ok.headers.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(ok.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "text/html; charset=utf-8");

  // The blank second argument falls back to the word "error", and the third must come out escaped.
  net::Response bad = Write(Outcome::kFailure, "  ", "<script>alert(1)</script>");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(bad.body.find("role=\"status\"><b>error</b>"), std::string::npos);
  EXPECT_NE(bad.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // The page has a script block of its own, so the search includes "alert" to find just the one
  // passed in.
  EXPECT_EQ(bad.body.find("<script>alert"), std::string::npos);

  net::Response foreign = WriteConsent(Outcome::kForeign, "x", "y");
  EXPECT_EQ(foreign.status, 400);
  EXPECT_NE(foreign.body.find("This approval didn\u2019t start here"), std::string::npos);
  // A foreign outcome shows no status box, although texts were passed for it.
  EXPECT_EQ(foreign.body.find("role=\"status\""), std::string::npos);
  EXPECT_NE(
      WriteConsent(Outcome::kSuccess, "", "").body.find("Korvel is approved for your organization"),
      std::string::npos);
}

}  // namespace
}  // namespace korvel::signin::callbackpage
