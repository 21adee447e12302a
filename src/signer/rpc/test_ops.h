// Test-only: a table of small operations made with `typed` (not the
// signer's), a served listener or scratch socket that stops on destruction,
// and a raw HTTP
// caller, shared by this module's tests and benchmark.
#pragma once

#include <array>
#include <atomic>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json_impl.h"
#include "net/client.h"
#include "net/test_util.h"
#include "signer/custody/errors.h"
#include "signer/rpc/listener.h"
#include "signer/rpc/ops.h"
#include "store/conn.h"
#include "store/pool.h"
#include "store/store.h"

namespace korvel::signer::testing {

struct EchoReq {
  std::string text;
  int64_t n = 0;
  std::vector<std::string> tags;
};
BOOST_DESCRIBE_STRUCT(EchoReq, (), (text, n, tags))

struct EchoResp {
  std::string text;
  int64_t n = 0;
  std::string note;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"note"};
};
BOOST_DESCRIBE_STRUCT(EchoResp, (), (text, n, note))

struct SizeReq {
  std::string data;
};
BOOST_DESCRIBE_STRUCT(SizeReq, (), (data))

struct SizeResp {
  int64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(SizeResp, (), (size))

struct FailReq {
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(FailReq, (), (kind))

struct Empty {};
BOOST_DESCRIBE_STRUCT(Empty, (), ())

}  // namespace korvel::signer::testing

// Test records: each test that uses this table compiles their codecs.
KORVEL_JSON_LOCAL(korvel::signer::testing::EchoReq);
KORVEL_JSON_LOCAL(korvel::signer::testing::EchoResp);
KORVEL_JSON_LOCAL(korvel::signer::testing::SizeReq);
KORVEL_JSON_LOCAL(korvel::signer::testing::SizeResp);
KORVEL_JSON_LOCAL(korvel::signer::testing::FailReq);
KORVEL_JSON_LOCAL(korvel::signer::testing::Empty);

namespace korvel::signer::testing {

// The error Fail answers for kind: "plain", "bare-floor", "floor" (wrapped),
// "owner", "home", "both" (owner and home together), "database" (a failed
// connection) and "db-timeout" (a pool wait past its deadline), or anything
// else ok.
inline Error FailError(std::string_view kind) {
  if (kind == "database")
    return Error::Typed("connection to server failed: Connection refused",
                        store::DriverError{store::DriverError::Kind::kConnect, true});
  if (kind == "db-timeout") return Error::Wrap(store::kErrDBTimeout, "read");
  if (kind == "bare-floor") return kErrCustodyFloor;
  if (kind == "floor") return CustodyFloor("not attested");
  if (kind == "owner") return Error::Prefix("signer: bind", kErrOwnerApprovalRefused);
  if (kind == "home") return Error::Wrap(kErrHomeApprovalRefused, "no standing");
  if (kind == "both")
    return Error::Join({Error::Wrap(kErrOwnerApprovalRefused, "stale"),
                        Error::Wrap(kErrHomeApprovalRefused, "no standing")});
  return Error::New("boom");
}

// Echo, Size, Fail and Empty; *calls counts every call that reached one.
inline OpTable TestOps(std::atomic<int>* calls) {
  OpTable t;
  t["Echo"] = typed([calls](const Context&, const EchoReq& r) -> Result<EchoResp> {
    ++*calls;
    return EchoResp{.text = r.text, .n = r.n + static_cast<int64_t>(r.tags.size())};
  });
  t["Size"] = typed([calls](const Context&, const SizeReq& r) -> Result<SizeResp> {
    ++*calls;
    return SizeResp{.size = static_cast<int64_t>(r.data.size())};
  });
  t["Fail"] = typed([calls](const Context&, const FailReq& r) -> Result<Empty> {
    ++*calls;
    return Fail(FailError(r.kind));
  });
  t["Empty"] = typed([calls](const Context&, const Empty&) -> Result<Empty> {
    ++*calls;
    return Empty{};
  });
  return t;
}

// A JSON object {"data":"xxx..."} of exactly n bytes (n >= 11).
inline std::string SizedBody(size_t n) { return "{\"data\":\"" + std::string(n - 11, 'x') + "\"}"; }

// Serves a table on a listener from its own thread until destroyed.
class Served {
 public:
  Served(Listener l, OpTable t) : l_(std::move(l)) {
    thread_ =
        std::thread([this, t = std::move(t)]() mutable { result_ = Serve(l_, std::move(t)); });
  }
  ~Served() { (void)Stop(); }  // a test that cares calls Stop itself
  // Closes the listener and answers what Serve answered.
  Status Stop() {
    if (thread_.joinable()) {
      l_.Close();
      thread_.join();
    }
    return result_;
  }
  const Listener& listener() const { return l_; }

 private:
  Listener l_;
  Status result_;
  std::thread thread_;
};

// A table served on a local socket in a scratch directory until destroyed.
class ServedSocket {
 public:
  explicit ServedSocket(OpTable t, unsigned mode = kControlSocketMode)
      : path_(dir_.path() + "/control.sock") {
    auto l = ListenUnix(path_, mode);
    if (!l) {
      error_ = l.error();
      return;
    }
    served_.emplace(*l, std::move(t));
  }
  // Ok iff it listens; else the listener's error.
  Status status() const { return error_ ? Fail(*error_) : Ok(); }
  const std::string& path() const { return path_; }

 private:
  net::testing::TempDir dir_;
  std::string path_;
  std::optional<Error> error_;
  std::optional<Served> served_;
};

// One raw request to a local socket, for checking statuses and headers.
inline Result<net::Response> RawCall(const net::HttpClient& c, std::string method, std::string path,
                                     std::string body = "") {
  net::ClientRequest req{
      .method = std::move(method), .path = std::move(path), .body = std::move(body)};
  return c.Do(Context::Background(), req);
}

}  // namespace korvel::signer::testing
