/*
 * Runs HttpClient against servers on the loopback interface and checks its results, error texts
 * and timing. An HttpServer with a fixed or echoing handler covers the size limits and concurrent
 * calls, while SilentListener stands in for a peer that accepts and then says nothing, so that a
 * call can end only by time-out or cancellation. Each test starts its own server or listener
 * before building the client, because the client's base_url needs the port that was picked at run
 * time.
 */
#include "net/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/server.h"
#include "net/test_util.h"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP port that takes connections (the kernel completes the handshake)
// but never answers them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves sin_port at 0, so bind lets the kernel pick a free port and
    // parallel test runs don't collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // Known only after bind; getsockname has overwritten the 0 with the real port, in network byte
    // order.
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_;
};

ClientRequest Get(std::string path) {
  ClientRequest r;
  r.path = std::move(path);
  return r;
}

TEST(HttpClient, ResponseSizeLimit) {
  HttpServer srv({}, Handler([](const Request& r) {
                   return MakeResponse(200, "text/plain", std::string(10000, 'x'));
                 }));
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);

  // The 10000-byte body is over the 1000-byte limit, and without truncate_response that fails the
  // whole call.
  HttpClient limited({.base_url = base, .max_response_bytes = 1000});
  auto over = limited.Do(Context::Background(), Get("/"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "net: response over 1000 bytes");
  EXPECT_TRUE(Is(over.error(), kErrResponseTooLarge));

  // The limit is inclusive: a body of exactly 10000 bytes still passes.
  HttpClient exact({.base_url = base, .max_response_bytes = 10000});
  auto fits = exact.Do(Context::Background(), Get("/"));
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->body.size(), 10000u);

  HttpClient cut({.base_url = base, .max_response_bytes = 1000, .truncate_response = true});
  auto truncated = cut.Do(Context::Background(), Get("/"));
  ASSERT_TRUE(truncated) << truncated.error().text();
  EXPECT_EQ(truncated->status, 200);
  EXPECT_EQ(truncated->body, std::string(1000, 'x'));
  // The aborted transfer leaves the client usable.
  auto again = cut.Do(Context::Background(), Get("/"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.size(), 1000u);

  // A call's own read limit cuts the body whatever the client's limit.
  ClientRequest capped = Get("/");
  capped.read_at_most = 2500;
  // 2500 lies above the first client's limit of 1000 and below the second's 10000, yet both return
  // 2500 bytes without an error.
  for (const HttpClient* c : {&limited, &exact}) {
    auto part = c->Do(Context::Background(), capped);
    ASSERT_TRUE(part) << part.error().text();
    EXPECT_EQ(part->body, std::string(2500, 'x'));
  }
}

TEST(HttpClient, TimeOutAndCancellationAgainstASilentServer) {
  SilentListener silent;
  {
    HttpClient client({.base_url = silent.url(), .timeout = 200ms});
    auto start = Clock::now();
    auto got = client.Do(Context::Background(), Get("/x"));
    auto took = Clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded));
    // The suffix in parentheses marks the client's own time-out; an expired context deadline gives
    // the same text without it.
    EXPECT_EQ(got.error().text(), "Get \"" + silent.url() +
                                      "/x\": context deadline exceeded (Client.Timeout exceeded)");
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 3s);
  }
  {
    // The context's own deadline, shorter than the client's.
    HttpClient client({.base_url = silent.url()});
    auto got = client.Do(Context::Background().WithTimeout(100ms), Get("/x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Get \"" + silent.url() + "/x\": context deadline exceeded");
  }
  {
    HttpClient client({.base_url = silent.url()});
    auto [ctx, cancel] = Context::Background().WithCancel();
    // Do blocks this thread, so the cancellation has to come from another one.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = Clock::now();
    ClientRequest post = Get("/y");
    post.method = "POST";
    auto got = client.Do(ctx, post);
    auto took = Clock::now() - start;
    // Join before the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // joinable thread terminates the process.
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), kErrCanceled));
    EXPECT_EQ(got.error().text(), "Post \"" + silent.url() + "/y\": context canceled");
    EXPECT_LT(took, 900ms);  // woken at once, not at the next poll tick
  }
}

TEST(HttpClient, TransportFailureNamesTheCall) {
  testing::TempDir dir;
  // Nothing creates none.sock in the temporary directory, so connecting fails; the host "signer"
  // still appears in the error because the text uses base_url.
  HttpClient client({.base_url = "http://signer", .unix_socket = dir.path() + "/none.sock"});
  ClientRequest req = Get("/v1/signer/Attest");
  req.method = "POST";
  auto got = client.Do(Context::Background(), req);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("Post \"http://signer/v1/signer/Attest\": "))
      << got.error().text();
}

TEST(HttpClient, ConcurrentCallsShareOneClient) {
  HttpServer srv({}, Handler([](const Request& r) {
                   return MakeResponse(200, "text/plain", r.method + " " + r.body);
                 }));
  auto port = srv.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  HttpClient client({.base_url = "http://127.0.0.1:" + std::to_string(*port)});
  std::vector<std::future<int>> workers;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the client is shared by
    // reference.
    workers.push_back(std::async(std::launch::async, [&, t] {
      int good = 0;
      for (int i = 0; i < 20; ++i) {
        ClientRequest req;
        req.method = i % 2 ? "PUT" : "POST";
        req.path = "/";
        // Unique per call, since i stays below 100: t = 3, i = 7 sends "307" by PUT and expects
        // "PUT 307". An answer delivered to the wrong call would not match.
        req.body = std::to_string(t * 100 + i);
        auto got = client.Do(Context::Background(), req);
        if (got && got->body == req.method + " " + req.body) ++good;
      }
      return good;
    }));
  }
  for (auto& w : workers) EXPECT_EQ(w.get(), 20);
}

}  // namespace
}  // namespace korvel::net
