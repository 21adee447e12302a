// The services the device API frame gives every operation handler: the
// clock, the bounded read retry, counter acceptance inside the caller's org
// transaction, the org's current trust document, the key lookup, the
// sealing of answers and the two plain answers; and the request pipeline
// itself. All are safe from any thread; none holds a lock of the frame
// across a database or signer call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/retry.h"
#include "base/timefmt.h"
#include "net/http.h"
#include "net/server.h"
#include "protocol/answers.h"
#include "protocol/keys.h"
#include "protocol/verify.h"

namespace korvel::store {
class Tx;
}

namespace korvel::deviceapi {

class Server;

// The server clock.
Time now(const Server& s);

// The waits between read tries: 250 ms, 500 ms, then 1 s.
inline constexpr Backoff kReadBackoff{
    .first = std::chrono::milliseconds(250), .factor = 2, .max = std::chrono::seconds(1)};

// The least time the first try of a read retry has, however long its
// request waited before it: a short read answers well within it, and a
// database that doesn't is the outage the caller is told of.
inline constexpr Duration kFirstReadTime = std::chrono::seconds(2);

// Runs fn after a wait without holding the calling thread: the server's
// timer for a request (requestLater), the watch runner's for its re-reads.
using Later = std::function<void(Duration wait, std::function<void()> fn)>;

// Later on the server that received the request: fn runs on one of its
// workers; it is dropped when the server closes first.
Later requestLater(const net::Responder& w);

// The end of the read budget of a request that arrived at `received`:
// DBRetry (8 s when zero) after it. A request no server read (its
// `received` unset) counts from now.
Context::TimePoint readDeadline(const Server& s, Context::TimePoint received);

// The bounded read retry. Runs read at once with a context that ends at
// deadline, or kFirstReadTime from now when that is later; while it fails
// with the database unavailable, ctx goes on and the next wait of
// kReadBackoff ends within the deadline, runs it again after that wait,
// through later, so that no thread is held while it waits. A try cut off
// by its context's deadline counts as a database timeout. done
// gets the last status: on the thread of the last try, or through later as
// soon as ctx is cancelled during a wait.
void retryRead(const Context& ctx, Context::TimePoint deadline,
               std::function<Status(const Context&)> read, const Later& later,
               std::function<void(Status)> done);

// The verified request's key id, parsed once for the handler and the core
// call. Verification compared the envelope's kid with the id of the key that
// checked its signature, so it is of its form; the error names it where it
// isn't.
Result<KeyID> verifiedKid(const protocol::Verified& v);

// Locks the key's counter row in the caller's org transaction, accepts the
// request's counter and nonce, and stores the new state. A replay refusal
// (it carries hwm and the nonce) and a missing row's error come back
// unchanged.
Status acceptCounter(Server& s, const Context& ctx, store::Tx& tx, const KeyID& kid, uint64_t ctr,
                     std::string_view nonce);

// acceptCounter for the verified request's key (kid, verifiedKid of v),
// counter and nonce, as the check a core operation runs first in its org
// transaction. It refers to s, ctx, v and kid, which outlive the call it is
// passed to.
std::function<Status(store::Tx&)> counterCheck(Server& s, const Context& ctx,
                                               const protocol::Verified& v, const KeyID& kid);

// The org's current trust document envelope, or nothing on any failure
// (a missing org included).
std::optional<Bytes> currentTrust(Server& s, const Context& ctx, const OrgID& org);

// One read of the identity key that request verification asks for by the
// envelope's key id: an unknown key is unauthenticated; a database outage
// is protocol's unavailable error, whose cause is kept in *outage for the
// retry to judge.
protocol::KeyLookup lookupKey(Server& s, const Context& ctx, std::optional<Error>* outage);

// 401 {"error":"unauthenticated"}.
net::Response unauthenticated();
// 503 {"error":"<service> unavailable"} with Retry-After 10.
net::Response unavailable(std::string_view service);

// The answer sealed as a "ctl-resp" envelope by the controller key, HTTP
// 200; the signer's failure is the unavailable answer for "signer".
net::Response reply(Server& s, const Context& ctx, const protocol::Resp& answer);

// The request pipeline for one POST to /v1/<op>: reads, verifies, limits,
// dispatches, maps the error and replies through w.
void serveOp(Server& s, std::string_view op, const net::Request& r, const net::Responder& w);

}  // namespace korvel::deviceapi
