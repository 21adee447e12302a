/*
 * Runs a server on loopback with a client on a second thread and checks both ways a drain can end:
 * the count falls to zero, or the bound runs out. In each test the handler sets a promise that the
 * test waits for, so Drain begins while a request is being served and not on an idle server.
 */
#include "net/draining.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/client.h"

namespace korvel::net {
namespace {

// A drain lets the answer being made reach its client, and doesn't wait out
// its bound once nothing is being served.
TEST(NetDraining, AnswerInFlightReachesTheClient) {
  std::promise<void> entered;
  DrainingServer server(ServerOptions{}, Handler([&](const Request&) {
                          entered.set_value();
                          // Keeps the request active well after Drain has begun polling.
                          std::this_thread::sleep_for(std::chrono::milliseconds(200));
                          return MakeResponse(200, "text/plain", std::string(64 << 10, 'p'));
                        }));
  // Port 0 lets the system pick a free port; the result carries the one chosen.
  Result<uint16_t> port = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  auto answer = std::async(std::launch::async, [&] {
    HttpClient client(ClientOptions{});
    ClientRequest req;
    req.path = "http://127.0.0.1:" + std::to_string(*port) + "/";
    return client.Do(Context::Background(), req);
  });
  entered.get_future().wait();
  EXPECT_EQ(server.Active(), 1);
  const auto start = std::chrono::steady_clock::now();
  server.Drain(std::chrono::seconds(2), std::chrono::milliseconds(5));
  // The handler takes about 200 ms and the bound is 2 s, so ending below 1.5 s shows that the
  // count ended the wait, not the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  Result<Response> got = answer.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body.size(), size_t(64 << 10));
  EXPECT_EQ(server.Active(), 0);
}

TEST(NetDraining, BoundedWait) {
  std::promise<void> entered;
  DrainingServer server(ServerOptions{}, Handler([&](const Request& r) {
                          entered.set_value();
                          // This handler returns only once its context ends, which the close at
                          // the end of Drain brings about, so the count can't reach zero before
                          // the bound.
                          while (!r.ctx.Done())
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                          return MakeResponse(200, "text/plain", "late");
                        }));
  Result<uint16_t> port = server.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port);
  auto answer = std::async(std::launch::async, [&] {
    HttpClient client(ClientOptions{});
    ClientRequest req;
    req.path = "http://127.0.0.1:" + std::to_string(*port) + "/";
    return client.Do(Context::Background(), req);
  });
  entered.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  server.Drain(std::chrono::milliseconds(100), std::chrono::milliseconds(5));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(100));
  // The upper limit catches a close that hangs on the running handler.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_FALSE(answer.get());  // closed under the request
}

}  // namespace
}  // namespace korvel::net
