// Client: the machine side of the device API. It builds each request's
// common part, seals the request with the machine's key, posts it, and takes
// an answer only when it is a "ctl-resp" envelope signed by a controller key
// of the org's current trust document and bound to this very request. It
// keeps the pinned trust state moving forward from the answers' trust
// documents, learns control's clock from "clock_skew" answers and resyncs the
// counter from "replay" answers. One Client may serve several threads: the
// trust state and clock offset sit behind one lock, held for the whole of an
// answer's verification but never during the HTTP exchange.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "net/client.h"
#include "protocol/answers.h"
#include "protocol/documents.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "protocol/replay.h"
#include "protocol/trust.h"

namespace korvel::protocol::client {

// Every answer that fails its checks wraps this one.
inline const Error kErrResponseVerification = NewError("protocol: response failed verification");

// The largest answer accepted, in bytes.
inline constexpr size_t kResponseLimit = 4194304;

// A verified answer; the answer's fields are reachable directly.
struct ClientResult : Resp {
  Bytes Raw;      // the answer envelope exactly as received
  Bytes ReqBody;  // the request body that was sealed
  // A state that the answer's trust documents lead to but that names another
  // controller; never adopted here (a hand-off is the caller's decision).
  std::optional<TrustState> Staged;
};

// The outcome of one exchange: a verified answer, an error, or both (a
// verified answer that carries a refusal comes with that ProtoError).
struct ClientOutcome {
  std::optional<ClientResult> result;
  Status status;
};

// The documents of an answer, by kind; a later one of a kind wins.
struct OpenedDocs {
  std::map<std::string, Doc> docs;
  std::map<std::string, Bytes> contents;
};

struct ClientConfig {
  // The transport; when null, a client without an overall time-out (the
  // request's context bounds each call). A given transport must have an empty
  // base_url: the full URL travels as the request path.
  std::shared_ptr<const net::HttpClient> HTTP;
  std::string BaseURL;  // trailing "/" dropped before a path is appended
  std::shared_ptr<const Signer> Key;
  std::shared_ptr<DeviceCounter> Counter;
  std::string Org;
  std::string Aud;                             // the controller id
  std::set<std::string, std::less<>> DocCrit;  // critical names understood in documents
  TrustState Trust;                            // the pinned state to start from
  Clock Now;                                   // default: the system clock
};

class Client {
 public:
  explicit Client(ClientConfig cfg);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A fresh common part: op, pv 1, aud, org, ts (corrected clock), a random
  // 16-byte nonce and the next counter value.
  ReqCommon Common(std::string_view op);

  // Sends one request record (normally one built on Common(op)).
  template <class T>
  ClientOutcome Do(const Context& ctx, std::string_view op, const T& body) {
    return DoBody(ctx, op, json::Marshal(body));
  }
  // The same with the request body already encoded.
  ClientOutcome DoBody(const Context& ctx, std::string_view op, std::string body);

  // Opens the documents of a verified answer under the current trust
  // document's controller keys; the first failure ends it.
  Result<OpenedDocs> OpenDocs(const Resp& resp);

  // A copy of the pinned trust state, for persisting.
  TrustState TrustSnapshot() const;
  // The correction currently added to the local clock.
  std::chrono::microseconds Offset() const;

 private:
  Time LocalNow() const;
  Time NowLocked() const REQUIRES(mu_);  // LocalNow + offset_
  Time CorrectedNow() const;
  struct Posted {
    int status;
    std::string body;
  };
  Result<Posted> Post(const Context& ctx, std::string_view path, std::string body) const;
  Result<ClientResult> VerifyResp(std::string_view answer, const Bytes& request_body);

  ClientConfig cfg_;
  std::string base_;  // BaseURL without trailing slashes
  mutable Mutex mu_;
  TrustState trust_ GUARDED_BY(mu_);
  std::chrono::microseconds offset_ GUARDED_BY(mu_){0};
};

}  // namespace korvel::protocol::client
