// The signer's RPC server end to end: a real HTTP server on a local socket
// and on mutual TLS serving a table of test operations made with `typed`.
#include "net/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>

#include "net/test_certs.h"
#include "net/test_util.h"
#include "signer/rpc/handler.h"
#include "signer/rpc/listener.h"
#include "signer/rpc/test_ops.h"

namespace korvel::signer {
namespace {

using namespace std::chrono_literals;
using net::testing::TempDir;
using testing::RawCall;
using testing::Served;
using testing::SizedBody;

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// Runs the test table on a scratch local socket for each test. Member order matters: the table's
// operations hold a pointer to calls_, so the counter is declared before the socket and outlives
// the serving thread.
class RpcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // ServedSocket's constructor stores a listen error instead of reporting it, so it has to be
    // checked here before a client is made.
    ASSERT_TRUE(sock_.status()) << sock_.status().error().text();
    http_ = std::make_unique<net::HttpClient>(
        net::ClientOptions{.base_url = "http://signer", .unix_socket = sock_.path()});
  }

  // Returns a response with status -1 when the call itself fails. The caller's status check then
  // fails as well, and no missing response is dereferenced.
  net::Response Post(std::string op, std::string body) {
    auto r = RawCall(*http_, "POST", "/v1/signer/" + op, std::move(body));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : net::Response{.status = -1};
  }

  std::atomic<int> calls_{0};
  testing::ServedSocket sock_{testing::TestOps(&calls_)};
  std::unique_ptr<net::HttpClient> http_;
};

// Checks status, label and exact bytes together. Echo answers n plus the number of tags, so n 2
// with one tag gives 3, and its unset note is left out. The 404 bodies look like JSON yet carry
// the plain text label.
TEST_F(RpcServer, RepliesAndTheirLabels) {
  struct Case {
    const char* name;
    std::string op, body;
    int status;
    std::string_view type;
    std::string want;
  } cases[] = {
      {"success", "Echo", R"({"text":"hi","n":2,"tags":["a"]})", 200, "application/json",
       "{\"text\":\"hi\",\"n\":3}\n"},
      {"unknown op", "Nope", "{}", 404, kPlain, "{\"error\":\"no such operation\"}\n"},
      {"the listing's name posted", "ops", "{}", 404, kPlain,
       "{\"error\":\"no such operation\"}\n"},
      {"ops are case-sensitive", "echo", "{}", 404, kPlain, "{\"error\":\"no such operation\"}\n"},
      {"refusal", "Fail", R"({"kind":"plain"})", 422, "application/json", "{\"error\":\"boom\"}\n"},
      {"extra member ignored", "Echo", R"({"text":"x","extra":{"deep":[1]}})", 200,
       "application/json", "{\"text\":\"x\",\"n\":0}\n"},
      {"duplicate key", "Echo", R"({"text":"a","text":"b"})", 422, "application/json",
       "{\"error\":\"protocol: not strict JSON: duplicate key \\\"text\\\"\"}\n"},
      {"duplicate key deep", "Echo", R"({"tags":[],"x":{"k":1,"k":2}})", 422, "application/json",
       "{\"error\":\"protocol: not strict JSON: duplicate key \\\"k\\\"\"}\n"},
      {"trailing data", "Echo", R"({"text":"a"} {})", 422, "application/json",
       "{\"error\":\"protocol: not strict JSON: trailing data after the object\"}\n"},
      {"empty record, empty object", "Empty", "{}", 200, "application/json", "{}\n"},
      {"empty record, members ignored", "Empty", R"({"a":1})", 200, "application/json", "{}\n"},
      {"empty record, empty body", "Empty", "", 422, "application/json",
       "{\"error\":\"protocol: not strict JSON: incomplete\"}\n"},
      {"wrong type", "Echo", R"({"n":"1"})", 422, "application/json",
       "{\"error\":\"protocol: not strict JSON: json: cannot unmarshal string into field "
       "EchoReq.n of type int64\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response r = Post(c.op, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.want);
    // The nosniff header goes with the plain text replies; JSON replies, refusals included, must
    // not have it.
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), c.type == kPlain ? "nosniff" : "");
  }
}

// The bodies fail at different stages: no object, the wrong top-level type, a wrong member type, a
// repeated undeclared member, and a byte that is not valid UTF-8.
TEST_F(RpcServer, OperationIsNotCalledOnABodyItCannotDecode) {
  for (std::string body : {"", "[]", "{\"text\":1}", "{\"a\":1,\"a\":1}", "{\"text\":\"\xff\"}"})
    EXPECT_EQ(Post("Echo", body).status, 422) << body;
  // The counter goes up inside the operations, which typed calls only after a successful decode,
  // so zero proves that none of the bodies got through.
  EXPECT_EQ(calls_, 0);
}

// Pins how an error maps to its code. When owner and home refusals are joined, home wins; the
// floor error has a code when it carries a detail but none when bare; a refused connection and a
// database time-out share one code.
TEST_F(RpcServer, RefusalCodes) {
  struct Case {
    std::string kind, text, code;
  } cases[] = {
      {"both", "signer: owner approval refused: stale\nsigner: home approval refused: no standing",
       "home-refused"},
      {"home", "signer: home approval refused: no standing", "home-refused"},
      {"owner", "signer: bind: signer: owner approval refused", "owner-approval"},
      {"floor", "signer: custody floor not met: not attested", "floor"},
      {"bare-floor", "signer: custody floor not met", ""},
      {"plain", "boom", ""},
      {"database", "connection to server failed: Connection refused", "database"},
      {"db-timeout", "store: the database did not answer in time: read", "database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    net::Response r = Post("Fail", R"({"kind":")" + c.kind + "\"}");
    EXPECT_EQ(r.status, 422);
    RPCError want{.error = c.text, .code = c.code};
    EXPECT_EQ(r.body, json::Marshal(want) + "\n");
    // The expected body comes from the same encoder as the answer, so comparing the two would not
    // reveal an empty code being written out. This looks for the member itself: "boom" must come
    // back without it.
    EXPECT_EQ(r.body.find("\"code\"") != std::string::npos, !c.code.empty());
  }
}

TEST_F(RpcServer, BodyLimit) {
  // Written out as a number instead of using kMaxBody, so that a change to the constant makes this
  // test fail.
  constexpr size_t kLimit = 4194304;
  net::Response at = Post("Size", SizedBody(kLimit));
  EXPECT_EQ(at.status, 200);
  // SizedBody spends 11 bytes on the JSON around the data, so a body of 4194304 bytes holds
  // 4194293 bytes of data.
  EXPECT_EQ(at.body, "{\"size\":" + std::to_string(kLimit - 11) + "}\n");
  // One byte over and four times the limit must get the same answer. It is a 400 from the server's
  // over-limit reply, not the 422 that typed gives for a body it refuses.
  for (size_t n : {kLimit + 1, size_t{16} << 20}) {
    net::Response over = Post("Size", SizedBody(n));
    EXPECT_EQ(over.status, 400) << n;
    EXPECT_EQ(over.headers.Get("Content-Type"), kPlain);
    EXPECT_EQ(over.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(over.body, "{\"error\":\"bad body\"}\n");
  }
  // The one call is the body exactly at the limit; the oversized ones never reached the operation.
  EXPECT_EQ(calls_, 1);
}

// The method is judged before the operation's name, so DELETE on the unknown Nope is a 405, not a
// 404. Paths that fit no route get the "page not found" text, which differs from the JSON-like
// body for an unknown operation.
TEST_F(RpcServer, Router) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/signer/ops", 200, "[\"Echo\",\"Empty\",\"Fail\",\"Size\"]\n"},
      {"PUT", "/v1/signer/ops", 405, "Method Not Allowed\n"},
      {"GET", "/v1/signer/Echo", 405, "Method Not Allowed\n"},
      {"DELETE", "/v1/signer/Nope", 405, "Method Not Allowed\n"},
      {"POST", "/v1/signer/", 404, "404 page not found\n"},
      {"POST", "/v1/signer/Echo/x", 404, "404 page not found\n"},
      {"GET", "/v1/signer/ops/", 404, "404 page not found\n"},
      {"POST", "/v1/other/Echo", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = RawCall(*http_, c.method, c.path, c.method == "GET" ? "" : "{}");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // The listing is the one 200 here and is left out because its handler sets no label, as the
    // next test checks.
    if (c.status != 200) {
      EXPECT_EQ(r->headers.Get("Content-Type"), kPlain);
    }
  }
  EXPECT_EQ(calls_, 0);
}

// In byte order capitals come before the underscore, and the underscore before small letters, so
// "InitInstanceKeys" precedes "a_". A case-insensitive sort would put "a_" first.
TEST(RpcHandler, ListingIsSortedByByteAndUnlabelled) {
  OpTable t;
  for (const char* name : {"b", "Attest", "a_", "B", "CreateImportKey", "InitInstanceKeys"})
    t[name] = typed([](const Context&, const testing::Empty&) -> Result<testing::Empty> {
      return testing::Empty{};
    });
  // Calls the handler directly, with no server between, so the empty header check at the end sees
  // just what the handler itself set.
  net::Handler h = Handler(std::move(t));
  net::Request req{.method = "GET", .target = "/v1/signer/ops", .path = "/v1/signer/ops"};
  net::Response r = h(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[\"Attest\",\"B\",\"CreateImportKey\",\"InitInstanceKeys\",\"a_\",\"b\"]\n");
  EXPECT_TRUE(r.headers.empty());
}

// A socket file left by a process that did not clean up.
void LeaveSocketFile(const std::string& path) {
  // Closing a bound local socket does not unlink its file, so bind followed by close is enough to
  // leave a stale one behind.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying one byte less than the array holds keeps the final zero of the cleared struct as the
  // terminator.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // A fatal assertion returns from this helper alone; the calling test carries on.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

// Puts a dead socket in the way of one listener and an ordinary file in the way of the other,
// since both must be replaced.
TEST(RpcListener, UnixSocketModesLeftoversAndClose) {
  TempDir dir;
  struct Case {
    std::string name;
    unsigned mode;
    bool leftover_socket;
  } cases[] = {{"control.sock", kControlSocketMode, true},
               {"operator.sock", kOperatorSocketMode, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name;
    if (c.leftover_socket) {
      LeaveSocketFile(path);
    } else {
      std::ofstream(path) << "stale";
    }
    std::atomic<int> calls{0};
    auto l = ListenUnix(path, c.mode);
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ(l->Addr(), path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits and keeps the permission and special bits. Equality means
    // the umask has not narrowed the mode: 0660 must be exactly 0660.
    EXPECT_EQ(st.st_mode & 07777, c.mode);

    Served served(*l, testing::TestOps(&calls));
    net::HttpClient http({.base_url = "http://signer", .unix_socket = path});
    auto r = RawCall(http, "POST", "/v1/signer/Echo", "{}");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);

    Status end = served.Stop();
    // Serve has no successful ending: even an orderly close comes back as an error, so a false
    // status is the expected result.
    ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), net::kErrServerClosed)) << end.error().text();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);  // Close removed the socket file
    EXPECT_FALSE(RawCall(http, "POST", "/v1/signer/Echo", "{}"));
  }
  // The parent directory does not exist, so the bind fails and the error comes back from
  // ListenUnix, not later from Serve.
  EXPECT_FALSE(ListenUnix(dir.path() + "/no/such/dir.sock", kOperatorSocketMode));
}

TEST(RpcListener, ServeRules) {
  TempDir dir;
  const std::string path = dir.path() + "/s.sock";
  auto l = ListenUnix(path, kOperatorSocketMode);
  ASSERT_TRUE(l) << l.error().text();
  std::atomic<int> calls{0};

  // A request made before Serve waits for it rather than failing.
  net::HttpClient http({.base_url = "http://signer", .unix_socket = path});
  auto early = std::async(std::launch::async,
                          [&] { return RawCall(http, "POST", "/v1/signer/Echo", "{}"); });
  // Still pending after 200 ms means the request is being held; a refusal or a 503 would have
  // finished the future.
  EXPECT_EQ(early.wait_for(200ms), std::future_status::timeout);
  Served served(*l, testing::TestOps(&calls));
  // This answer also proves that the serving thread has marked the listener as served. Without
  // that wait, the second Serve below could get in first and block.
  auto r = early.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);

  Status again = Serve(*l, testing::TestOps(&calls));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "signer: listener is already served");
  ASSERT_FALSE(served.Stop());
  // Serve looks at closed before serving, so a listener that was both served and closed reports
  // the close.
  Status closed = Serve(*l, {});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), net::kErrServerClosed));
}

class RpcMTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    using net::testing::Issue;
    Issue(ca_, "signer CA", nullptr, true);
    Issue(server_, "signer", &ca_, false, "IP:127.0.0.1");
    Issue(control_, "control", &ca_, false, "DNS:control");
    Issue(other_, "other", &ca_, false, "DNS:other");
    Issue(stranger_ca_, "stranger CA", nullptr, true);
    Issue(stranger_, "control", &stranger_ca_, false, "DNS:control");
  }

  ServerCert Cert() const { return {.chain_pem = server_.cert_pem, .key_pem = server_.key_pem}; }

  // POSTs Echo over TLS as `who` (no certificate when null).
  Result<net::Response> EchoAs(const Listener& l, const net::testing::Issued* who) {
    net::ClientOptions o{.base_url = "https://" + l.Addr()};
    // The client trusts the right CA whoever it poses as, so a failed call comes from its own
    // certificate, not from doubt about the server's.
    o.tls = {.ca_pem = ca_.cert_pem, .min_tls13 = true};
    if (who) {
      o.tls.cert_pem = who->cert_pem;
      o.tls.key_pem = who->key_pem;
    }
    net::HttpClient http(o);
    return RawCall(http, "POST", "/v1/signer/Echo", R"({"text":"tls"})");
  }

  net::testing::Issued ca_, server_, control_, other_, stranger_ca_, stranger_;
  std::atomic<int> calls_{0};
};

TEST_F(RpcMTLS, ChainAndOptionalName) {
  struct Case {
    const char* name;
    std::optional<std::string> client_name;
    const net::testing::Issued* who;
    // Whether a response arrives at all: a refused client certificate shows up as a failed call,
    // not as an HTTP status.
    bool ok;
  } cases[] = {
      {"chain only", std::nullopt, &control_, true},
      {"chain only, any name", std::nullopt, &other_, true},
      {"no certificate", std::nullopt, nullptr, false},
      {"another CA", std::nullopt, &stranger_, false},
      {"the name", "control", &control_, true},
      {"another name", "control", &other_, false},
      {"the name from another CA", "control", &stranger_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 lets the system pick a free port, and Addr must then report the real one. The
    // required name is fixed when listening starts, hence a new listener for each case.
    auto l = ListenMTLS("127.0.0.1:0", ca_.cert_pem, Cert(), c.client_name);
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_TRUE(l->Addr().starts_with("127.0.0.1:")) << l->Addr();
    EXPECT_NE(l->Addr(), "127.0.0.1:0");
    Served served(*l, testing::TestOps(&calls_));
    auto r = EchoAs(*l, c.who);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
    if (r) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "{\"text\":\"tls\",\"n\":0}\n");
    }
  }
}

TEST_F(RpcMTLS, WildcardAndBadAddressesBeforeAnythingOpens) {
  // A port busy on every address: binding any wildcard to it would fail
  // with a bind error, so the wildcard text shows nothing was tried.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // The cleared struct means the IPv6 wildcard address and port 0; the port the system chose is
  // read back below.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin6_port));

  for (const std::string& addr : std::vector<std::string>{":" + port, "0.0.0.0:" + port,
                                                          "[::]:" + port, ":0", "0.0.0.0:443"}) {
    // Nor is the (empty) certificate read.
    auto l = ListenMTLS(addr, "", ServerCert{});
    ASSERT_FALSE(l) << addr;
    EXPECT_TRUE(l.error().SameAs(kErrWildcardListen)) << addr << ": " << l.error().text();
    EXPECT_EQ(l.error().text(),
              "signer: mTLS listens on a specific private address, never a wildcard");
  }
  ::close(fd);

  // These fail while the address is being split, before the wildcard check. An IPv6 host needs
  // brackets, so "::1:80" cannot be divided into host and port.
  struct Case {
    std::string addr, want;
  } bad[] = {{"127.0.0.1", "address 127.0.0.1: missing port in address"},
             {"::1:80", "address ::1:80: too many colons in address"}};
  for (const Case& c : bad) {
    auto l = ListenMTLS(c.addr, ca_.cert_pem, Cert());
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(), c.want);
  }
  auto no_pool = ListenMTLS("127.0.0.1:0", "", Cert());
  EXPECT_FALSE(no_pool);
}

}  // namespace
}  // namespace korvel::signer
