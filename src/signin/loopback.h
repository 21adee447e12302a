// The one-shot HTTP server on the IPv4 loopback that receives a browser
// sign-in's or an admin consent's answer. Its stop lets a page that is still
// being written reach the browser: it waits (every 5 ms, at most 2 s) while a
// request is being served, then closes everything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"
#include "net/http.h"

namespace korvel::signin {

class Loopback {
 public:
  using Handler = std::function<net::Response(const net::Request&)>;
  // Listens on "127.0.0.1:0" with a 10 s header time-out.
  static Result<std::unique_ptr<Loopback>> Listen(Handler handler);
  ~Loopback();  // Stop()

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/callback"
  std::string redirect_uri() const;
  // Waits while a request is being served (at most max_wait), then closes.
  // Idempotent.
  void Stop(std::chrono::milliseconds max_wait = std::chrono::seconds(2));

  struct Impl;

 private:
  explicit Loopback(std::unique_ptr<Impl> impl, uint16_t port);
  std::unique_ptr<Impl> impl_;
  uint16_t port_;
};

// How a loopback server is made: LocalLoopback (Loopback::Listen) unless a
// test makes its listening fail.
class LoopbackListener {
 public:
  virtual ~LoopbackListener() = default;
  virtual Result<std::unique_ptr<Loopback>> Listen(Loopback::Handler handler) const = 0;
};

class LocalLoopback final : public LoopbackListener {
 public:
  Result<std::unique_ptr<Loopback>> Listen(Loopback::Handler handler) const override {
    return Loopback::Listen(std::move(handler));
  }
};

}  // namespace korvel::signin
