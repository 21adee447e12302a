// The device API's operations: the handler types, the operation table and
// the eight operation handlers, one per route under /v1/. A handler is a
// function of the verified request; it runs its own transactions and gives
// an answer and an error (a status it set is kept on the error answer). The
// table is made once by Handler and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/service/errors.h"
#include "net/http.h"
#include "net/server.h"
#include "protocol/answers.h"
#include "protocol/verify.h"

namespace korvel::deviceapi {

class Server;

// A handler's outcome: its answer (only its own members; the frame fills pv,
// req and ts) and its error. With an error the answer's `status`, when set,
// is put back into the error answer.
using OpAnswer = core::Answered<protocol::Resp>;

// A blocking operation handler. The context carries the raw request bytes
// as the device's proof and ends when the client goes away.
using opFunc = std::function<OpAnswer(Server&, const Context&, const protocol::Verified&,
                                      const net::Request&)>;

// How an operation that answers later hands its outcome back: call it once,
// from any thread; the frame then maps, seals and sends.
using AnswerFn = std::function<void(OpAnswer)>;
// An operation handler that answers later (the watch long-poll). It should
// return promptly; the responder is there for OnClose. The verified request
// lives until the answer is handed back, the HTTP request only until the
// handler returns: copy what is needed of it.
using asyncOpFunc = std::function<void(Server&, const Context&, const protocol::Verified&,
                                       const net::Request&, const net::Responder&, AnswerFn)>;

// One row of the operation table: exactly one of run and runAsync is set.
struct Op {
  opFunc run;
  asyncOpFunc runAsync;
};
// Operation name (the path's last segment) -> handler.
using OpTable = std::map<std::string, Op, std::less<>>;

// The operation names, in route order.
inline constexpr std::string_view kOpNames[] = {"enroll",        "checkin",       "watch",
                                                "handoff-claim", "leave",         "tech-register",
                                                "tech-mint",     "home-statement"};

// The table of the eight operations as built here.
OpTable defaultOps();

// The operation handlers (each in its own file).
OpAnswer enroll(Server& s, const Context& ctx, const protocol::Verified& v, const net::Request& r);
OpAnswer checkin(Server& s, const Context& ctx, const protocol::Verified& v, const net::Request& r);
void watch(Server& s, const Context& ctx, const protocol::Verified& v, const net::Request& r,
           const net::Responder& w, AnswerFn done);
OpAnswer handoffClaim(Server& s, const Context& ctx, const protocol::Verified& v,
                      const net::Request& r);
OpAnswer leave(Server& s, const Context& ctx, const protocol::Verified& v, const net::Request& r);
OpAnswer techRegister(Server& s, const Context& ctx, const protocol::Verified& v,
                      const net::Request& r);
OpAnswer techMint(Server& s, const Context& ctx, const protocol::Verified& v,
                  const net::Request& r);
OpAnswer homeStatement(Server& s, const Context& ctx, const protocol::Verified& v,
                       const net::Request& r);

// The handler of GET /.well-known/korvel.
net::Response discovery(Server& s, const net::Request& r);

}  // namespace korvel::deviceapi
