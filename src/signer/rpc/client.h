// Control's client of the signer: one operation per Call, a refusal turned
// back into an error control can match. A Client holds no mutable state of
// its own and is shared by every task; the HTTP client pools connections.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/client.h"

namespace korvel::signer {

// A refusal received from the signer: its text is msg, the whole error
// text, and it wraps `is`, the sentinel it stands for, so that Is(err,
// kErrOwnerApprovalRefused) holds on control's side as on the signer's.
Error remoteError(std::string msg, const Error& is);

// What marks a call the signer didn't answer: its request or its answer
// was cut in transport (the client's time-out, a refused or reset
// connection, a socket nobody listens on) or by the caller's own context.
// The signer refused nothing, so a caller may count it as a passing outage.
struct NoAnswer {};

// True iff err is, or wraps, a call the signer didn't answer.
bool Unanswered(const Error& err);

// The time-out of UnixClient unless its caller sets another.
inline constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(30);

struct Client {
  // Carries the requests; its time-out bounds each call.
  std::shared_ptr<const net::HttpClient> HTTP;
  // Prefixed to "/v1/signer/<op>": "http://signer" for the local socket.
  std::string Base;

  // Runs op with req encoded as JSON; on 200 decodes the answer into
  // *target under the lenient rules (its error answered unchanged). Errors:
  //   transport, cancel, time-out   "signer <op>: <cause>", wrapping the cause
  //                                 and marked NoAnswer
  //   any other status              "signer <op>: <the signer's error text>",
  //                                 or "HTTP <status>" when the body has none;
  //                                 it wraps the refusal sentinel only for the
  //                                 codes "owner-approval" and "home-refused"
  // At most kMaxBody + 1 bytes of the answer are read.
  template <class Req, class Resp>
  Status Call(const Context& ctx, std::string_view op, const Req& req, Resp* target) const {
    return CallJson(ctx, op, json::Marshal(req),
                    [target](std::string_view body) { return json::Unmarshal(body, target); });
  }
  // The same with no target: a 200 answers Ok whatever its body holds.
  template <class Req>
  Status Call(const Context& ctx, std::string_view op, const Req& req) const {
    return CallJson(ctx, op, json::Marshal(req), nullptr);
  }

  // Call's steps after encoding: body is the request's JSON; decode, when
  // set, receives a 200 answer's body.
  Status CallJson(const Context& ctx, std::string_view op, std::string body,
                  const std::function<Status(std::string_view)>& decode) const;
};

// A Client of the signer's local socket at path: every connection goes to
// the socket whatever host the URL names, Base "http://signer", and each
// call is bounded by timeout.
Client UnixClient(const std::string& socket_path, std::chrono::milliseconds timeout = kCallTimeout);

}  // namespace korvel::signer
