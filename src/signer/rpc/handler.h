// The signer's HTTP handler over one operation table: "GET /v1/signer/ops"
// lists the operations, "POST /v1/signer/{op}" runs one. The handler holds
// its own copy of the table and no other state; it may serve any number of
// requests at once.
#pragma once

#include <string_view>

#include "base/error.h"
#include "net/http.h"
#include "net/server.h"
#include "signer/rpc/ops.h"

namespace korvel::signer {

// Statuses and bodies:
//   unknown op                    404, plain reply {"error":"no such operation"}
//   body over kMaxBody            400, plain reply {"error":"bad body"}
//   the handler's error           422, RPCError as JSON, newline
//   success                       200, the handler's JSON, newline
//   another path / method         the router's plain 404 / 405
// A plain reply is text/plain with X-Content-Type-Options nosniff; a 422
// or 200 of an operation is application/json. The listing (sorted names,
// one JSON array, newline) carries no content type of its own.
net::Handler Handler(OpTable table);

// The RPCError code of an operation's error: "home-refused" when it is or
// wraps kErrHomeApprovalRefused, else "owner-approval" for
// kErrOwnerApprovalRefused, else "floor" when it wraps kErrCustodyFloor
// (the bare sentinel gets none), else "database" when the store calls it
// unavailable, else "".
std::string_view RefusalCode(const Error& err);

// The plain reply for bodies over kMaxBody, which the server sends itself
// when it stops reading such a body (net::ServerOptions::over_limit_response).
net::Response BadBodyReply();

}  // namespace korvel::signer
