/*
 * Runs an HttpServer on real loopback sockets and checks what comes back on the wire. Each test
 * starts its own server on port 0 and learns the chosen port from ListenTcp. It then talks through
 * HttpClient for whole exchanges, or through RawConn where exact bytes, timing or the closing of
 * the connection matter. Most tests answer with Echo, which turns the request into headers and a
 * body, while the long-poll tests use Watches, which keeps Responders for the test thread to
 * answer or abandon. State that handlers capture by reference is declared before the server, so it
 * outlives the server.
 */
#include "net/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "net/client.h"
#include "net/test_util.h"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Answers with what it saw, so a test can check every part of the request.
Response Echo(const Request& r) {
  Response resp;
  // 201 marks an answer that came from this handler, as opposed to the server's own 400 or 413.
  resp.status = 201;
  resp.headers.Set("Content-Type", "text/plain");
  resp.headers.Set("X-Method", r.method);
  resp.headers.Set("X-Path", r.path);
  resp.headers.Set("X-Q", QueryParam(r, "q").value_or("<none>"));
  resp.headers.Set("X-Remote", r.remote_addr);
  resp.headers.Set("X-Local", r.local_socket ? "yes" : "no");
  // The bar is there even when both sides are empty, so a raw-socket test can read until it and
  // know the body is complete. The lower-case lookup also finds a header that was sent as
  // X-Custom.
  resp.body = r.body + "|" + r.headers.Get("x-custom");
  return resp;
}

// Blocks until the client has an outcome. An HTTP refusal such as 413 is still a successful Result
// with that status; only a failed exchange gives an error, so callers check the Result before they
// look at the status.
Result<Response> Call(const HttpClient& c, std::string method, std::string path,
                      std::string body = "", Headers h = {}) {
  ClientRequest req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.body = std::move(body);
  req.headers = std::move(h);
  return c.Do(Context::Background(), req);
}

TEST(HttpServer, RoundTripOverTcpAndLocalSocket) {
  TempDir dir;
  const std::string sock = dir.path() + "/api.sock";
  { std::ofstream(sock) << "stale"; }  // a leftover file must not stop the listener

  HttpServer srv({}, Handler(Echo));
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().text();
  // Port 0 asks the kernel for a free port, and the result must be the real one, because the
  // client URL is built from it.
  ASSERT_NE(*port, 0);
  ASSERT_TRUE(srv.ListenUnix(sock, 0660));
  struct stat st {};
  // The stale regular file must have been replaced by a socket whose permission bits are exactly
  // the requested 0660, whatever the umask of the test process.
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // The same exchange runs over both transports. Over the local socket the host in base_url is
  // just a name, as the connection goes to the socket path, and the remote address starts with "@"
  // instead of an IP address.
  struct Case {
    std::string name;
    ClientOptions opts;
    std::string remote_prefix, local;
  } cases[] = {
      {"tcp", {.base_url = "http://127.0.0.1:" + std::to_string(*port)}, "127.0.0.1:", "no"},
      {"unix", {.base_url = "http://signer", .unix_socket = sock}, "@", "yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(c.opts);
    // Path and query are decoded by different rules: %20 in the path gives "/a b", and the plus
    // sign in the query gives "x y".
    auto got = Call(client, "GET", "/a%20b?q=x+y");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 201);
    EXPECT_EQ(got->headers.Get("x-method"), "GET");
    EXPECT_EQ(got->headers.Get("X-Path"), "/a b");
    EXPECT_EQ(got->headers.Get("X-Q"), "x y");
    EXPECT_EQ(got->headers.Get("X-Local"), c.local);
    EXPECT_TRUE(got->headers.Get("X-Remote").starts_with(c.remote_prefix));
    EXPECT_EQ(got->body, "|");

    Headers h;
    h.Set("X-Custom", "v1");
    auto posted = Call(client, "POST", "/v1/signer/IssueCert", "hello", h);
    ASSERT_TRUE(posted) << posted.error().text();
    EXPECT_EQ(posted->headers.Get("X-Method"), "POST");
    EXPECT_EQ(posted->body, "hello|v1");
    // Both calls went over one kept-alive connection.
    EXPECT_EQ(posted->headers.Get("X-Remote"), got->headers.Get("X-Remote"));
  }
  // Close must remove the socket file it listened on and is final: a later ListenTcp on the same
  // server fails with kErrServerClosed.
  srv.Close();
  EXPECT_FALSE(std::filesystem::exists(sock));
  auto again = srv.ListenTcp("127.0.0.1:0");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrServerClosed));
}

TEST(HttpServer, ListenAddressForms) {
  HttpServer srv({}, Handler(Echo));
  for (std::string_view addr : {":0", "localhost:0", "127.0.0.1:0"}) {
    auto port = srv.ListenTcp(addr);
    ASSERT_TRUE(port) << addr << ": " << port.error().text();
    RawConn raw = RawConn::Tcp(*port);
    ASSERT_TRUE(raw.ok()) << addr;
    // "Connection: close" lets Read return as soon as the answer is complete; on a kept-alive
    // connection it would go on waiting for more bytes.
    raw.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(raw.Read(5s).starts_with("HTTP/1.1 201 ")) << addr;
  }
  auto taken = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(taken);
  // The first listener is still open on this port, so a second bind to it has to fail. The whole
  // error text is compared, so a change of wording in the server shows up here.
  std::string busy = "127.0.0.1:" + std::to_string(*taken);
  auto again = srv.ListenTcp(busy);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "listen tcp " + busy + ": bind: address already in use");
  auto no_port = srv.ListenTcp("127.0.0.1");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().text(), "listen tcp: address 127.0.0.1: missing port in address");
  TempDir dir;
  // The parent directory doesn't exist and the server must not create it; the bind error is passed
  // on.
  auto no_dir = srv.ListenUnix(dir.path() + "/missing/x.sock");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text(),
            "listen unix " + dir.path() + "/missing/x.sock: bind: no such file or directory");
}

TEST(HttpServer, AnswersWithoutContentTypeAreSniffed) {
  HttpServer srv({}, Handler([](const Request& r) {
                   Response resp;
                   // Neither answer sets a Content-Type. The first holds control bytes and must be
                   // labelled as binary; the second is valid JSON but is still expected to be
                   // labelled as plain text.
                   resp.body = r.path == "/bin" ? std::string("\x01\x02", 2) : "[\"a\"]\n";
                   return resp;
                 }));
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  HttpClient client({.base_url = "http://127.0.0.1:" + std::to_string(*port)});
  auto text = Call(client, "GET", "/text");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(text->headers.Get("Date").empty());
  auto bin = Call(client, "GET", "/bin");
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->headers.Get("Content-Type"), "application/octet-stream");
  // HEAD: the GET answer's header, no body, and the connection stays usable.
  auto head = Call(client, "HEAD", "/text");
  ASSERT_TRUE(head) << head.error().text();
  // The body that GET would send is [, ", a, ", ] and a newline, which makes 6 bytes.
  EXPECT_EQ(head->headers.Get("Content-Length"), "6");
  EXPECT_EQ(head->body, "");
  // Had the HEAD answer carried its body, those bytes would be taken for the start of this answer
  // on a reused connection.
  auto after = Call(client, "GET", "/text");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "[\"a\"]\n");
}

TEST(HttpServer, BodyOverTheLimitGets413) {
  HttpServer srv({.max_body_bytes = 1024}, Handler(Echo));
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  HttpClient client({.base_url = "http://127.0.0.1:" + std::to_string(*port)});

  // The limit is inclusive: exactly 1024 bytes still reach the handler, and one byte more is
  // refused without it.
  auto at_limit = Call(client, "POST", "/", std::string(1024, 'a'));
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(at_limit->status, 201);
  // 1024 echoed bytes plus Echo's bar; there is no X-Custom value to follow it.
  EXPECT_EQ(at_limit->body.size(), 1025u);

  auto over = Call(client, "POST", "/", std::string(1025, 'a'));
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "request body too large\n");

  // A client that waits for "100 Continue" gets it, or the refusal at once.
  {
    RawConn raw = RawConn::Tcp(*port);
    raw.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The body is held back until the interim answer is in, so a server that waited for the body
    // first would run into the 5 s limit here.
    std::string cont = raw.ReadUntil("\r\n\r\n", 5s);
    EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
    raw.Send("hello");
    std::string got = raw.ReadUntil("hello|", 5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 201 ")) << got;
  }
  {
    RawConn raw = RawConn::Tcp(*port);
    // The declared 5000 bytes are over the limit of 1024, so the 413 must be the first thing to
    // arrive, with no "100 Continue" before it and no body sent.
    raw.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
    std::string got = raw.ReadUntil("\r\n\r\n", 5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  }

  // A chunked body has no length up front: it is cut off while read.
  RawConn raw = RawConn::Tcp(*port);
  ASSERT_TRUE(raw.ok());
  std::string chunk(2000, 'b');
  // Chunk sizes are in hex: 7d0 is 7*256 + 13*16 = 2000, the length of the chunk. The two have to
  // change together, or the request would be malformed instead of too large.
  raw.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + chunk +
           "\r\n0\r\n\r\n");
  bool closed = false;
  // With no byte count given, Read ends at the close or after 5 s, and `closed` tells which. The
  // server must end the connection after cutting a body off.
  std::string got = raw.Read(5s, &closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  EXPECT_TRUE(closed);
}

TEST(HttpServer, OverLimitResponseReplacesThe413) {
  Response own = MakeResponse(400, "text/plain", "too long here\n");
  HttpServer srv({.max_body_bytes = 1024, .over_limit_response = own}, Handler(Echo));
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  HttpClient client({.base_url = "http://127.0.0.1:" + std::to_string(*port)});
  auto at_limit = Call(client, "POST", "/", std::string(1024, 'a'));
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(at_limit->status, 201);
  // One byte over the limit and 1 MiB. The client may still be writing the large body when the
  // refusal comes, and must then report the answer, not a write error.
  for (size_t size : {size_t{1025}, size_t{1} << 20}) {
    auto over = Call(client, "POST", "/", std::string(size, 'a'));
    ASSERT_TRUE(over) << over.error().text();
    EXPECT_EQ(over->status, 400) << size;
    EXPECT_EQ(over->body, "too long here\n");
    EXPECT_EQ(over->headers.Get("Content-Type"), "text/plain");
  }
  // A chunked body is cut off while read, with the same answer.
  RawConn raw = RawConn::Tcp(*port);
  ASSERT_TRUE(raw.ok());
  raw.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
           std::string(2000, 'b') + "\r\n0\r\n\r\n");
  std::string got = raw.ReadUntil("too long here\n", 5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
}

TEST(HttpServer, MalformedRequestsGet400) {
  HttpServer srv({}, Handler(Echo));
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  // In order: a request line without target and version, a target that doesn't start with a slash,
  // and a percent escape that isn't hex.
  for (std::string_view bad : {"BLAH\r\n\r\n", "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n",
                               "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    RawConn raw = RawConn::Tcp(*port);
    ASSERT_TRUE(raw.ok());
    raw.Send(bad);
    std::string got = raw.Read(5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << bad << " -> " << got;
  }
}

TEST(HttpServer, HeaderReadTimeOutClosesTheConnection) {
  HttpServer srv({.header_timeout = 200ms}, Handler(Echo));
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);

  // Silence from the start and a header that breaks off halfway are bound by the same time-out.
  for (std::string_view sent : {"", "GET / HTTP/1.1\r\nHost:"}) {
    RawConn raw = RawConn::Tcp(*port);
    ASSERT_TRUE(raw.ok());
    raw.Send(sent);
    auto start = Clock::now();
    bool closed = false;
    std::string got = raw.Read(5s, &closed);
    auto took = Clock::now() - start;
    EXPECT_TRUE(closed) << "sent " << sent;
    // The connection is dropped without any answer, not even an error status.
    EXPECT_EQ(got, "");
    // The lower bound is under the configured 200 ms because the server's timer may start before
    // `start` is taken. The upper bound is below the 5 s given to Read, so a connection that was
    // never closed can't pass.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 3s);
  }

  // A kept-alive connection that goes idle is closed after the same time.
  RawConn raw = RawConn::Tcp(*port);
  raw.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Echo's body for this request is just the bar, so the first answer has been read in full and
  // the connection is idle from here on.
  std::string first = raw.ReadUntil("|", 5s);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 201 ")) << first;
  bool closed = false;
  raw.Read(5s, &closed);
  EXPECT_TRUE(closed);
}

// A request whose body has not arrived in full within the body time-out
// loses its connection, however much of it came, while whole requests on
// other connections are answered meanwhile; the header's own time-out is
// far longer here, so only the body's can close them.
TEST(HttpServer, BodyReadTimeOutClosesTheConnection) {
  HttpServer srv({.header_timeout = 20s, .body_timeout = 300ms}, Handler(Echo));
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"10 of 1000 bytes", "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789"},
      {"none of the body", "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"},
      {"a chunked body never ended",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
      {"waiting for 100-continue",
       "POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"},
  };
  // Keeps all the stalled connections open at once. A RawConn closes its socket on destruction,
  // and here the server has to be the side that hangs up.
  std::vector<RawConn> held;
  for (const Case& c : cases) {
    held.push_back(RawConn::Tcp(*port));
    ASSERT_TRUE(held.back().ok()) << c.name;
    held.back().Send(c.sent);
  }
  HttpClient client({.base_url = "http://127.0.0.1:" + std::to_string(*port)});
  // Sent while the four requests above wait for the rest of their bodies.
  auto whole = Call(client, "POST", "/whole", "abc");
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->body, "abc|");
  for (size_t i = 0; i < held.size(); ++i) {
    bool closed = false;
    std::string got = held[i].Read(10s, &closed);
    EXPECT_TRUE(closed) << cases[i].name;
    // At most the interim answer that invited the body; never a final one.
    EXPECT_TRUE(got.empty() || got == "HTTP/1.1 100 Continue\r\n\r\n")
        << cases[i].name << ": " << got;
  }
}

// A body that comes in pieces but in full within the body time-out is
// served, and the connection then serves the next request.
TEST(HttpServer, BodyArrivingSlowlyWithinTheBoundIsServed) {
  HttpServer srv({.body_timeout = 10s}, Handler(Echo));
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  RawConn raw = RawConn::Tcp(*port);
  ASSERT_TRUE(raw.ok());
  raw.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n");
  // The pieces go out about 100, 200 and 300 ms after the header, and together make up the 9 bytes
  // that Content-Length announced.
  for (std::string_view piece : {"abc", "def", "ghi"}) {
    std::this_thread::sleep_for(100ms);
    raw.Send(piece);
  }
  std::string first = raw.ReadUntil("|", 10s);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 201 ")) << first;
  EXPECT_TRUE(first.ends_with("abcdefghi|")) << first;
  raw.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string second = raw.ReadUntil("|", 10s);
  EXPECT_TRUE(second.find("HTTP/1.1 201 ") != std::string::npos) << second;
}

TEST(HttpServer, SlowHandlerDoesNotHoldUpOtherRequests) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  HttpServer srv({.worker_threads = 4}, Handler([&](const Request& r) {
                   if (r.path == "/slow") {
                     // A promise can be set only once, so /slow must be requested a single time in
                     // this test.
                     entered.set_value();
                     released.wait();
                   }
                   return MakeResponse(200, "text/plain", r.path);
                 }));
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  HttpClient client({.base_url = "http://127.0.0.1:" + std::to_string(*port)});

  auto slow = std::async(std::launch::async, [&] { return Call(client, "GET", "/slow"); });
  // Without this wait /fast could be answered before /slow had reached a worker, and the test
  // would prove nothing.
  entered.get_future().wait();
  auto fast = Call(client, "GET", "/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "/fast");
  // Must come before slow.get(): the slow handler waits for this promise, so the other order would
  // deadlock.
  release.set_value();
  auto slow_got = slow.get();
  ASSERT_TRUE(slow_got);
  EXPECT_EQ(slow_got->body, "/slow");
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  HttpServer srv({}, Handler([](const Request& r) {
                   // Delaying the first request gives the second the chance to finish earlier; its
                   // answer must still be held back until the first one is out.
                   if (r.path == "/one") std::this_thread::sleep_for(100ms);
                   return MakeResponse(200, "text/plain", "<" + r.path + ">");
                 }));
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  RawConn raw = RawConn::Tcp(*port);
  raw.Send(
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string got = raw.Read(5s, &closed);
  EXPECT_TRUE(closed);
  // The handler wraps the path in angle brackets, so "/one" comes back as "</one>", which can't be
  // mistaken for anything in the response headers.
  size_t one = got.find("</one>"), two = got.find("</two>");
  ASSERT_NE(one, std::string::npos) << got;
  ASSERT_NE(two, std::string::npos) << got;
  EXPECT_LT(one, two);
}

TEST(HttpServer, ClientGoingAwayCancelsTheRequestContext) {
  std::promise<void> started, cancelled;
  std::atomic<bool> once{false};
  HttpServer srv({}, Handler([&](const Request& r) {
                   std::promise<void> done;
                   r.ctx.OnCancel([&] { done.set_value(); });
                   // Only the first run sets the outer promises, as setting one twice throws; a
                   // repeated request would merely wait for its own cancellation.
                   bool first = !once.exchange(true);
                   if (first) started.set_value();
                   // Nothing but the cancel callback ends this wait, so the handler gets past it
                   // only if the server notices the disconnect while the handler is still running.
                   done.get_future().wait();
                   if (first) cancelled.set_value();
                   return MakeResponse(200, "text/plain", "late");
                 }));
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  RawConn raw = RawConn::Tcp(*port);
  raw.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  // Gone only once the handler runs: a request whose client left before it
  // was read need not run at all.
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  raw.Close();
  EXPECT_EQ(cancelled.get_future().wait_for(5s), std::future_status::ready);
}

// Holds every /watch request until the test answers it.
struct Watches {
  // Guards all the fields below, which server threads change while the test thread waits on `cv`.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Responder> held;
  // Filled in step with `held`, so the same index in both belongs to the same request.
  std::vector<Context> ctxs;
  int closed = 0;

  // The returned handler keeps a pointer to this object, so the Watches must outlive the server it
  // is given to.
  AsyncHandler Serve() {
    return [this](const Request& r, Responder resp) {
      if (r.path != "/watch") {
        resp.Send(MakeResponse(200, "text/plain", "plain"));
        return;
      }
      // Registered before `mu` is taken: on a connection that is already closed the callback runs
      // at once, and since it locks `mu` itself, registering under the lock would deadlock.
      resp.OnClose([this] {
        std::lock_guard lock(mu);
        ++closed;
        cv.notify_all();
      });
      std::lock_guard lock(mu);
      // The handler returns without sending; the stored Responder is what the request is answered
      // through later.
      held.push_back(resp);
      ctxs.push_back(r.ctx);
      cv.notify_all();
    };
  }
  // Returns false after 5 s. The condition is also checked before waiting, so requests that came
  // in earlier aren't missed.
  bool WaitHeld(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return held.size() >= n; });
  }
  bool WaitClosed(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return closed >= n; });
  }
};

TEST(HttpServer, LongPollIsAnsweredFromAnotherThreadWithoutHoldingAWorker) {
  Watches w;
  // With a single worker, a watch that kept its thread would stop the second one from ever being
  // held, and WaitHeld(3) would fail.
  HttpServer srv({.worker_threads = 1}, w.Serve());
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  HttpClient client({.base_url = "http://127.0.0.1:" + std::to_string(*port)});

  std::vector<std::future<Result<Response>>> polls;
  for (int i = 0; i < 3; ++i)
    polls.push_back(std::async(std::launch::async, [&] { return Call(client, "POST", "/watch"); }));
  ASSERT_TRUE(w.WaitHeld(3));
  // With the one worker free, ordinary requests still pass.
  auto plain = Call(client, "GET", "/other");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "plain");

  std::vector<Responder> held;
  {
    std::lock_guard lock(w.mu);
    // Copied so that the sends below run without `mu`, which the OnClose callback needs too.
    held = w.held;
  }
  for (size_t i = 0; i < held.size(); ++i) {
    std::thread([r = held[i], i] {
      r.Send(MakeResponse(200, "text/plain", "woke " + std::to_string(i)));
      // Only the first Send counts. Every poll must end with 200, so a second one that got through
      // would show.
      r.Send(MakeResponse(500, "text/plain", "second send is ignored"));
    }).join();
  }
  std::set<std::string> bodies;
  for (auto& p : polls) {
    auto got = p.get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 200);
    bodies.insert(got->body);
  }
  // The three polls reach the server in no fixed order, so poll 0 may well get "woke 2". The set
  // ignores the order but still fails if one answer were given twice.
  EXPECT_EQ(bodies, (std::set<std::string>{"woke 0", "woke 1", "woke 2"}));
  // An answered poll doesn't count as closed by the client.
  EXPECT_EQ(w.closed, 0);
}

TEST(HttpServer, LongPollWhoseClientLeavesFiresOnClose) {
  Watches w;
  HttpServer srv({}, w.Serve());
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  {
    // The end of this block destroys the socket, and that is how the client leaves; the watch must
    // be held before that.
    RawConn raw = RawConn::Tcp(*port);
    raw.Send("POST /watch HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(w.WaitHeld(1));
  }
  ASSERT_TRUE(w.WaitClosed(1));
  Responder held = w.held[0];
  // The request's context is cancelled as well, so work that watches only the context also learns
  // that the client has gone.
  EXPECT_TRUE(w.ctxs[0].Done());
  held.Send(MakeResponse(200, "text/plain", "nobody listens"));  // a no-op
  bool ran = false;
  held.OnClose([&] { ran = true; });  // already closed: runs at once
  EXPECT_TRUE(ran);

  HttpClient client({.base_url = "http://127.0.0.1:" + std::to_string(*port)});
  auto plain = Call(client, "GET", "/other");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "plain");
}

TEST(HttpServer, CloseEndsLongPollsAndIdleConnectionsAtOnce) {
  Watches w;
  auto srv = std::make_unique<HttpServer>(ServerOptions{}, w.Serve());
  auto port = srv->ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  HttpClient client({.base_url = "http://127.0.0.1:" + std::to_string(*port)});
  auto poll = std::async(std::launch::async, [&] { return Call(client, "POST", "/watch"); });
  ASSERT_TRUE(w.WaitHeld(1));

  RawConn idle = RawConn::Tcp(*port);
  // Served once and without "Connection: close", so this connection stays open with no request
  // pending.
  idle.Send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = idle.ReadUntil("plain", 5s);
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200 ")) << first;

  auto waiter = std::async(std::launch::async, [&] { srv->Wait(); });
  auto start = Clock::now();
  // The held poll is never answered, so a Close that waited for open requests to finish would
  // overrun the 1 s bound.
  srv->Close();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);

  bool closed = false;
  idle.Read(5s, &closed);
  EXPECT_TRUE(closed);
  auto got = poll.get();
  // The cut-off poll must surface as a failed exchange, not as some response made up by the
  // server.
  EXPECT_FALSE(got) << got->body;
  EXPECT_TRUE(w.WaitClosed(1));
  srv.reset();
}

}  // namespace
}  // namespace korvel::net
