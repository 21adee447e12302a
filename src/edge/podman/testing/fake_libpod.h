// Test-only: an in-test libpod server on a local socket.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/http.h"
#include "net/server.h"

namespace korvel::edge::podman::testing {

// An in-test libpod server on a local socket: each request is recorded, and
// answered by the route table (method and path to status and body).
class FakeLibpod {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  explicit FakeLibpod(const std::string& dir)
      : socket_(dir + "/podman.sock"), server_({}, [this](const net::Request& r) {
          std::lock_guard lock(mu_);
          seen_.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
          auto it = routes_.find(r.method + " " + r.path);
          Answer a =
              it == routes_.end() ? Answer{404, R"({"message":"no such route"})"} : it->second;
          return net::MakeResponse(a.status, "application/json", a.body);
        }) {
    Status st = server_.ListenUnix(socket_);
    EXPECT_TRUE(st) << st.error().text();
  }
  void Route(const std::string& method_path, Answer a) {
    std::lock_guard lock(mu_);
    routes_[method_path] = std::move(a);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }
  const std::string& Socket() const { return socket_; }

 private:
  std::string socket_;
  std::mutex mu_;
  std::map<std::string, Answer> routes_;
  std::vector<std::string> seen_;
  net::HttpServer server_;
};

}  // namespace korvel::edge::podman::testing
