// An in-test device API on loopback for the edge roles' tests: each request
// is checked with the protocol's own verification against the device key
// the test names, and answered with a sealed "ctl-resp" carrying the org's
// trust document (epoch 1, a test anchor and controller key) and the
// documents queued for the next answer, each sealed as a "doc".
//
// Threads: requests are served on the server's threads; every member is
// safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/encoding.h"
#include "net/server.h"
#include "protocol/answers.h"
#include "protocol/keys.h"
#include "protocol/replay.h"

namespace korvel::protocol::testing {

class FakeDeviceAPI {
 public:
  // The org and the device id its documents name; the controller id is
  // "ctl_1".
  FakeDeviceAPI(std::string org, std::string dev);
  ~FakeDeviceAPI();

  std::string URL() const;
  std::string AnchorKid() const;
  static constexpr std::string_view kControllerID = "ctl_1";
  void SetDeviceKey(const PublicKey& key);
  // Queues a document for the next answer.
  void Next(const std::string& kind, int64_t gen, const std::string& content,
            const std::string& media = "application/json");
  // Runs on each answer before it is sealed (sets the device id of an
  // enrolment, say).
  void Shape(std::function<void(const std::string& op, Resp& resp)> f);

  struct Seen {
    std::string op;
    Bytes body;  // the verified request record's JSON
  };
  std::vector<Seen> Requests() const;

 private:
  net::Response Handle(const net::Request& r);

  std::string org_, dev_;
  std::shared_ptr<Ed25519Signer> anchor_, ctl_;
  std::string trust_;
  NonceCache nonces_{std::chrono::seconds(240)};
  mutable std::mutex mu_;
  PublicKey dev_key_;                                                             // guarded by mu_
  std::vector<std::tuple<std::string, int64_t, std::string, std::string>> next_;  // guarded by mu_
  std::function<void(const std::string&, Resp&)> shape_;                          // guarded by mu_
  std::vector<Seen> seen_;                                                        // guarded by mu_
  std::unique_ptr<net::HttpServer> srv_;
  uint16_t port_ = 0;
};

}  // namespace korvel::protocol::testing
