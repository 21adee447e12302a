// Control's client of the signer: one operation per Call, a refusal turned
// back into an error control can match. A Client holds no mutable state of
// its own and is shared by every task; the HTTP client pools connections.
#pragma once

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

struct Client {
  // Carries the requests; its time-out bounds each call.
  std::shared_ptr<const net::HttpClient> HTTP;
  // Prefixed to "/v1/signer/<op>": "http://signer" for the local socket.
  std::string Base;

  // Runs op with req encoded as JSON; on 200 decodes the answer into
  // *target under the lenient rules (its error answered unchanged). Errors:
  //   transport, cancel, time-out   "signer <op>: <cause>", wrapping the cause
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
// the socket whatever host the URL names, Base "http://signer", time-out
// 30 s.
Client UnixClient(const std::string& socket_path);

}  // namespace korvel::signer
