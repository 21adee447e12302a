// Test support for the escrow and operator tests: an HTTP server on
// 127.0.0.1 that stands in for an Azure service (a scripted handler; every
// request recorded with the time it came in), a token source with a fixed
// answer, and a race of writers on one escrow name. Thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "signer/custody/contracts.h"
#include "signer/custody/errors.h"

namespace korvel::signer::testing {

class FakeServer {
 public:
  struct Seen {
    net::Request req;
    std::chrono::steady_clock::time_point at;
  };
  using Script = std::function<net::Response(const net::Request&, int index)>;

  explicit FakeServer(Script script)
      : script_(std::move(script)),
        srv_(net::ServerOptions{.max_body_bytes = 32 << 20, .worker_threads = 4},
             net::Handler([this](const net::Request& r) { return Answer(r); })) {
    auto port = srv_.ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(port) << port.error().text();
    url_ = "http://127.0.0.1:" + std::to_string(port ? *port : 0);
  }

  // "http://127.0.0.1:<port>"
  const std::string& url() const { return url_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  net::Response Answer(const net::Request& r) {
    int index;
    {
      std::lock_guard lock(mu_);
      index = static_cast<int>(seen_.size());
      net::Request copy = r;
      copy.ctx = Context::Background();
      seen_.push_back({std::move(copy), std::chrono::steady_clock::now()});
    }
    return script_(r, index);
  }

  Script script_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  net::HttpServer srv_;
  std::string url_;
};

inline net::Response Answer(int status, std::string body = {},
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::Response r{.status = status, .body = std::move(body)};
  for (auto& [k, v] : headers) r.headers.Set(k, v);
  return r;
}

class FixedToken final : public TokenSource {
 public:
  explicit FixedToken(Result<std::string> t) : t_(std::move(t)) {}
  Result<std::string> Token(const Context&) override { return t_; }

 private:
  Result<std::string> t_;
};

// Puts one name from `writers` threads at once: how many succeeded and how
// many were refused with kErrEscrowExists.
inline std::pair<int, int> RacePuts(EscrowStore& store, int writers) {
  std::atomic<int> ok = 0, exists = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i)
    threads.emplace_back([&, i] {
      Status st = store.Put(Context::Background(), "race.json", AsBytes(std::to_string(i)));
      if (st)
        ++ok;
      else if (Is(st.error(), kErrEscrowExists))
        ++exists;
    });
  for (auto& t : threads) t.join();
  return {ok.load(), exists.load()};
}

}  // namespace korvel::signer::testing
