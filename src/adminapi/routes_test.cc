/*
 * Sends real requests through the two clients of the remote fixture, one on the operator socket
 * and one on the remote listener, and compares status, body and headers exactly. Tests that use
 * the socket open it before their first request; the remote listener needs no such step. Most
 * expectations sit in tables of calls that share one server, so state such as the trust-read
 * window carries over from one request to the next within a test. The time the server sees is the
 * fixture's own and moves only when a test sets it.
 */
#include "adminapi/routes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "adminapi/cors.h"
#include "adminapi/test_remote_fixture.h"
#include "adminapi/trustlimit.h"
#include "base/test_ids.h"
#include "core/people/legal.h"

namespace korvel::adminapi {
namespace {

using testing::RemoteFixture;

class AdminRoutes : public RemoteFixture {};

// Whether a process running as uid can connect to the local socket path.
bool ConnectsAs(uid_t uid, const std::string& path) {
  // The ids are changed in a child because a root process that calls setuid can't get its old uid
  // back. The child answers by exit status: 0 connected, 1 permission denied, 2 another connect
  // error, 3 the ids couldn't be changed.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once setuid has dropped root, setgid would be refused. The child
    // leaves by _exit so that it doesn't run the test program's exit handlers or flush its copied
    // output buffers.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure was zeroed and the copy stops one byte short of the field, so the path ends in
    // a NUL whatever its length.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::_exit(rc == 0 ? 0 : errno == EACCES ? 1 : 2);
  }
  // Blocks until the child has ended and reaps it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Statuses 2 and 3 fail the test on their own, since the false returned for them would otherwise
  // pass for a permission refusal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 3) << "setuid failed";
  EXPECT_NE(WEXITSTATUS(status), 2) << "connect failed for another reason than permission";
  return WEXITSTATUS(status) == 0;
}

TEST_F(AdminRoutes, OperatorSocketIsTheOwnersOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
  remote.OpenOperatorSocket();
  struct stat st {};
  ASSERT_EQ(::stat(remote.sock.c_str(), &st), 0);
  // The mask removes the file type bits, which st_mode also carries for a socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  constexpr uid_t kNobody = 65534;
  EXPECT_FALSE(ConnectsAs(kNobody, remote.sock));
  // The same socket opened up lets that uid in: the mode alone kept it out.
  ASSERT_EQ(::chmod(remote.sock.c_str(), 0666), 0);
  EXPECT_TRUE(ConnectsAs(kNobody, remote.sock));
  // Its owner is served, as the operator.
  auto got = remote.Send(*remote.op, "POST", "/v1/admin/test/noargs");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  // Member returns the value as JSON text, so the boolean is compared with a string.
  EXPECT_EQ(api.Member(remote.Answer(*got), "operator"), "true");
}

// Checks how a verb call's outcome maps to HTTP: 200 for a result, 400 without a code for a body
// that doesn't parse, 422 for a refused or unknown command, 503 with Retry-After for a busy org.
// The segments are split before they are decoded, so test%2Ftwo/words gives noun "test/two" and
// verb "words" instead of three segments.
TEST_F(AdminRoutes, OperatorSocketCalls) {
  remote.OpenOperatorSocket();
  OrgID org = SeedOrg();
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string want;  // the body exactly, or a part of the answer below
    std::string retry_after = "";
  } cases[] = {
      // An empty body is a call without arguments.
      {"empty body", "POST", "/v1/admin/test/noargs", "", 200,
       R"({"ok":true,"result":{"verb":"noargs","args":"{}","operator":true}})"
       "\n"},
      {"blank in a verb", "POST", "/v1/admin/test/two%20words", R"({"args":{"x":1}})", 200,
       R"({"ok":true,"result":{"verb":"two words","args":"{\"x\":1}","operator":true}})"
       "\n"},
      {"not JSON", "POST", "/v1/admin/test/noargs", "{", 400,
       R"({"ok":false,"error":"bad request"})"
       "\n"},
      {"a slash is never a segment", "POST", "/v1/admin/test%2Ftwo/words", "", 422,
       R"({"ok":false,"error":"unknown command \"test/two\" \"words\"","code":"not_found"})"
       "\n"},
      {"refused", "POST", "/v1/admin/test/fail",
       fmt::format(R"({{"args":{{"org":"{}","err":"refused"}}}})", org), 422,
       R"({"ok":false,"error":"refused by policy: no, thanks","code":"refused"})"
       "\n"},
      {"busy", "POST", "/v1/admin/test/fail",
       fmt::format(R"({{"args":{{"org":"{}","err":"busy"}}}})", org), 503,
       R"({"ok":false,"error":"org busy: another change in this org is still finishing; retry in a few seconds","code":"busy"})"
       "\n",
       "10"},
      // The router's own 405 on the socket.
      {"another method", "DELETE", "/v1/admin/org/show", "", 405, "Method Not Allowed\n"},
      {"unlisted path", "GET", "/v1/other", "", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = remote.Send(*remote.op, c.method, c.path, c.body);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.want);
    // Rows that leave retry_after out expect an empty string, so the header turning up on any
    // other answer fails here too.
    EXPECT_EQ(got->headers.Get("Retry-After"), c.retry_after);
  }

  // The verb table, as the client builds its commands from it.
  auto verbs = remote.Send(*remote.op, "GET", "/v1/admin/verbs");
  ASSERT_TRUE(verbs);
  EXPECT_EQ(verbs->status, 200);
  EXPECT_EQ(verbs->headers.Get("Content-Type"), "application/json");
  // The expected text is made from the server's own table at run time, so adding a verb needs no
  // change here. The final newline belongs to the answer.
  EXPECT_EQ(verbs->body, json::Marshal(Verbs(api.server())) + "\n");
}

// Without a pin the route answers like an unknown path; with one it lists the documents in the
// pin's order and the statement's own text last.
TEST_F(AdminRoutes, LegalTermsListTheDocumentsThenTheStatement) {
  remote.OpenOperatorSocket();
  auto none = remote.Send(*remote.op, "GET", "/v1/admin/legal");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, "404 page not found\n");

  auto pin = std::make_shared<core::LegalPin>();
  pin->base_url = "https://legal.example/";
  // The url values "x" and "" must not show up in the answer: each link there is base_url followed
  // by the document's id.
  pin->docs = {{.id = "terms", .title = "Terms", .version = "3", .sha256 = "aa", .url = "x"},
               {.id = "privacy", .title = "Privacy", .version = "1", .sha256 = "bb", .url = ""}};
  pin->statement = {.id = "signup", .title = "Sign-up", .version = "2", .sha256 = "cc"};
  pin->words = "I agree.";
  // Set after the handler was built and has already answered once, so the route has to look at the
  // pin on each request.
  core.Access.Legal = pin;
  auto got = remote.Send(*remote.op, "GET", "/v1/admin/legal");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(
      got->body,
      R"({"statement":"I agree.","texts":[)"
      R"({"id":"terms","title":"Terms","version":"3","sha256":"aa","url":"https://legal.example/terms"},)"
      R"({"id":"privacy","title":"Privacy","version":"1","sha256":"bb","url":"https://legal.example/privacy"},)"
      R"({"id":"signup","title":"Sign-up","version":"2","sha256":"cc","url":"https://legal.example/signup"}]})"
      "\n");
}

// Covers a document that is served, then the limit on reads, then the start of a new minute.
TEST_F(AdminRoutes, TrustReadsAreTwentyPerAddressPerClockMinute) {
  remote.OpenOperatorSocket();
  OrgID org = SeedOrg();
  // A discoverable org's current document, answered byte for byte.
  std::string shown = fmt::format("org_{:0>26}", Serial());
  // The blank after the comma would be lost if the document were parsed and written again, so
  // equality shows that the stored bytes are passed through.
  const std::string doc = R"({"p":"trust", "b":"x"})";
  // One serial number fills {1} throughout, so the handle agrees in both tables and the address
  // prefix comes from the same number. The document goes in as hex because the envelope column
  // takes bytes.
  Sql(
      fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'pub{1}');"
                  "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
                  "('{0}', 'pub{1}', 'Public', 'fd00:{1:x}::/48');"
                  "INSERT INTO generations (org_id) VALUES ('{0}');"
                  "INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES "
                  "('{0}', 0, '\\x{2}', 'ctl_test1', 'current')",
                  shown, Serial(), HexEncode(AsBytes(doc))));
  access.Setting(ParsedOrg(shown), "discoverable", "true");
  auto got = remote.Send(*remote.op, "GET", "/v1/admin/trust/" + shown);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, doc);
  EXPECT_EQ(got->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(got->headers.Get("Cache-Control"), "no-store");

  // The last second of the next minute: the one after starts every address
  // afresh.
  now = FromUnixSeconds((UnixSeconds(now) / 60 + 2) * 60 - 1);
  // The clock stands still during the loop, so all 21 reads fall in one window. Reads that find no
  // document use up the allowance as well: the first 20 get 404 and the 21st gets 429.
  for (int i = 1; i <= 21; ++i) {
    SCOPED_TRACE(i);
    // An org handle is never looked up: no document.
    auto got = remote.Send(*remote.op, "GET", "/v1/admin/trust/" + HandleOf(org));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->headers.Get("Cache-Control"), "no-store");
    if (i <= 20) {
      EXPECT_EQ(got->status, 404);
      EXPECT_EQ(got->body, "404 page not found\n");
    } else {
      EXPECT_EQ(got->status, 429);
      EXPECT_EQ(got->body, "too many trust reads from this address: try again in a minute\n");
    }
  }
  // One second, as from 239 to 240, crosses into a new clock minute and restores the full
  // allowance. A window sliding over the last 60 seconds would still answer 429 here.
  now += std::chrono::seconds(1);
  auto next = remote.Send(*remote.op, "GET", "/v1/admin/trust/" + org.Text());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 404);
  EXPECT_EQ(next->headers.Get("Cache-Control"), "no-store");

  // Addresses count apart; a refused read isn't counted.
  ipWindow w;
  // The window is called directly with a limit of 2: the first two calls use up the first
  // address's minute, the third is refused, and the second address still has its own count.
  EXPECT_TRUE(w.allow("192.0.2.1", now, 2));
  EXPECT_TRUE(w.allow("192.0.2.1", now, 2));
  EXPECT_FALSE(w.allow("192.0.2.1", now, 2));
  EXPECT_TRUE(w.allow("192.0.2.2", now, 2));
}

TEST_F(AdminRoutes, RemoteListenerAnswersOnlyItsRoutes) {
  std::vector<std::string> want = {
      "POST /v1/admin/auth/signup", "POST /v1/admin/auth/signin",   "POST /v1/admin/auth/visit",
      "POST /v1/admin/auth/stepup", "GET /v1/admin/verbs",          "GET /v1/admin/legal",
      "GET /v1/admin/trust/{org}",  "POST /v1/admin/{noun}/{verb}", "/v1/admin/"};
  // The order is compared too: the authentication routes, then the shared table, then the prefix
  // pattern, which names no method.
  EXPECT_EQ(DeviceRoutes(api.server()), want);

  // A wrong method gets the same 404 as an unknown path, whereas the operator socket answers the
  // same DELETE with 405. The last row is a listed route called without an envelope, hence 401.
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/v1/admin/auth/signup", 404},
      {"DELETE", "/v1/admin/org/show", 404},
      {"GET", "/v1/admin/org/show", 404},
      {"PUT", "/v1/admin/", 404},
      {"GET", "/v1/other", 404},
      {"GET", "/v1/admin/verbs", 200},
      {"POST", "/v1/admin/test/noargs", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto got = remote.Send(*remote.client, c.method, c.path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(got->body, "404 page not found\n");
    } else if (c.status == 401) {
      // This fixed body has no final newline, unlike the verb answers on the operator socket.
      EXPECT_EQ(got->body, R"({"ok":false,"error":"unauthenticated","code":"refused"})");
    }
    // No Origin: no CORS header but Vary.
    EXPECT_EQ(got->headers.Get("Vary"), "Origin");
    EXPECT_FALSE(got->headers.Has("Access-Control-Allow-Origin"));
  }
}

// Three groups: foreign origins on ordinary requests, the console's origin on an ordinary request,
// and preflights from the console's origin.
TEST_F(AdminRoutes, OriginsAndPreflights) {
  const std::string console(core::testing::kConsoleOrigin);
  auto hdrs = [](std::initializer_list<std::pair<std::string, std::string>> kv) {
    net::Headers h;
    for (const auto& [k, v] : kv) h.Set(k, v);
    return h;
  };
  // A foreign origin is refused on every route, the GET ones included.
  for (std::string path : {"/v1/admin/verbs", "/v1/admin/legal", "/v1/admin/trust/org_x"}) {
    auto got =
        remote.Send(*remote.client, "GET", path, "", hdrs({{"Origin", "https://evil.example"}}));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 403) << path;
    EXPECT_EQ(got->body, "origin refused\n");
    EXPECT_EQ(got->headers.Get("Vary"), "Origin");
  }
  // A console-like host with a further label after it: a comparison by prefix could accept this
  // origin, one of the whole text doesn't.
  auto post = remote.Send(*remote.client, "POST", "/v1/admin/auth/signin", "{}",
                          hdrs({{"Origin", "https://console.app.example.com.evil"}}));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 403);

  auto listed =
      remote.Send(*remote.client, "GET", "/v1/admin/verbs", "", hdrs({{"Origin", console}}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->headers.Get("Access-Control-Allow-Origin"), console);
  // The list of methods belongs to preflight answers; an ordinary answer names just the origin.
  EXPECT_FALSE(listed->headers.Has("Access-Control-Allow-Methods"));

  // The requested headers are split at commas, trimmed and compared without case, and empty
  // entries are skipped, so " CONTENT-TYPE , ,content-type" passes while a single other name
  // refuses the whole list. The path must also lead to a known verb or authentication route, which
  // is why test/nosuch is refused although its shape fits.
  struct Case {
    std::string path, method, headers;
    bool allowed;
  } cases[] = {
      {"/v1/admin/test/noargs", "POST", "Content-Type", true},
      {"/v1/admin/test/two%20words", "POST", "content-type", true},
      {"/v1/admin/test/noargs", "POST", "", true},
      {"/v1/admin/test/noargs", "POST", " CONTENT-TYPE , ,content-type", true},
      {"/v1/admin/test/noargs", "POST", "content-type, x-foo", false},
      {"/v1/admin/test/noargs", "POST", "authorization", false},
      {"/v1/admin/test/noargs", "GET", "content-type", false},
      {"/v1/admin/test/nosuch", "POST", "content-type", false},
      {"/v1/admin/auth/signin", "POST", "content-type", true},
      {"/v1/admin/auth/stepup", "POST", "", true},
      {"/v1/admin/verbs", "POST", "content-type", false},  // GET routes are never preflighted
      {"/v1/admin/trust/org_x", "POST", "", false},
      {"/v1/other", "POST", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.method + " [" + c.headers + "]");
    net::Headers h = hdrs({{"Origin", console}, {"Access-Control-Request-Method", c.method}});
    // An empty string in a row means that the header isn't sent at all, not that it is sent empty.
    if (!c.headers.empty()) h.Set("Access-Control-Request-Headers", c.headers);
    auto got = remote.Send(*remote.client, "OPTIONS", c.path, "", h);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->headers.Get("Vary"), "Origin");
    if (c.allowed) {
      EXPECT_EQ(got->status, 204);
      EXPECT_EQ(got->body, "");
      EXPECT_EQ(got->headers.Get("Access-Control-Allow-Origin"), console);
      EXPECT_EQ(got->headers.Get("Access-Control-Allow-Methods"), "POST");
      // The answer is the same fixed list even for rows that ask for no header.
      EXPECT_EQ(got->headers.Get("Access-Control-Allow-Headers"), "content-type");
      EXPECT_EQ(got->headers.Get("Access-Control-Max-Age"), "7200");
    } else {
      EXPECT_EQ(got->status, 403);
      EXPECT_EQ(got->body, "preflight refused\n");
      // The origin is the console's own, yet a refusal doesn't name it, so a browser won't go on
      // to send the real call.
      EXPECT_FALSE(got->headers.Has("Access-Control-Allow-Origin"));
    }
  }
}

TEST_F(AdminRoutes, RemoteBodiesUpTo65536BytesAreVerified) {
  Remote r = remote.SeedRemote("admin");
  // An envelope padded with blanks inside its object to an exact size.
  auto sized = [&](size_t size) {
    // A verb without an "org" argument: a session caller names its org.
    std::string env = remote.Sealed(r.d, remote.VerbBody(r, "test noargs", {{"org", r.s.org}}));
    // Guards the subtraction below: were the envelope already longer than size, the unsigned
    // difference would wrap to a huge count.
    EXPECT_LE(env.size(), size);
    // Position 1 is just after the opening brace, where JSON allows blanks, so the size grows
    // while the members stay as they were.
    env.insert(1, std::string(size - env.size(), ' '));
    return env;
  };
  // 65,536 is the largest envelope accepted. 65,537 still fits kRemoteBodyLimit, so it is read
  // whole and then refused, while the two larger ones exceed what the server reads. The caller
  // can't tell these apart, as each gets the same 401.
  for (size_t size : {size_t{65'536}, size_t{65'537}, size_t{65'538}, size_t{200'000}}) {
    SCOPED_TRACE(size);
    auto got = remote.PostRemote("/v1/admin/test/noargs", sized(size));
    ASSERT_TRUE(got) << got.error().text();
    if (size == 65'536) {
      EXPECT_EQ(got->status, 200) << got->body;
      // The call ran as the session's caller, not with the operator principal that the socket
      // gives.
      EXPECT_EQ(api.Member(remote.Answer(*got), "operator"), "false");
    } else {
      EXPECT_EQ(got->status, 401);
      EXPECT_EQ(got->body, R"({"ok":false,"error":"unauthenticated","code":"refused"})");
    }
  }
}

}  // namespace
}  // namespace korvel::adminapi
