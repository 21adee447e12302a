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

// Runs read with the bounded retry: tries spaced by kReadBackoff
// while the database is unavailable, within one budget of DBRetry (8 s when
// zero); a try cut off by the budget counts as a database timeout. Returns
// the last error, at once when ctx ends.
Status retryRead(Server& s, const Context& ctx, const std::function<Status(const Context&)>& read);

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

// The identity-key lookup that request verification calls with the
// envelope's key id: an unknown key is unauthenticated; a database outage
// is protocol's unavailable error.
protocol::KeyLookup lookupKey(Server& s, const Context& ctx);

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
