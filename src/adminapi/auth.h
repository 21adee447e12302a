// Caller authentication on the remote admin listener: every POST there is
// one signed "dev-req" envelope. The four authentication routes (sign-up,
// sign-in, visit, step-up ticket) answer a Response; the verb-call
// authenticator turns a signed verb call into the dispatcher's Principal,
// spending the key's counter only once the session has passed. Also the
// per-key counter check, the key lookup that records the signing key's
// kind, and the mapping of authentication failures to answer codes.
// Everything here runs on the request's task; the shared nonce cache locks
// itself and counter updates of one key are serialised by its row lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adminapi/routes.h"
#include "adminapi/verbs.h"
#include "base/context.h"
#include "base/error.h"
#include "core/identity/browser.h"
#include "net/router.h"
#include "protocol/keys.h"
#include "protocol/verify.h"

namespace korvel::adminapi {

class Server;

// The kind recorded with a request's signing key, filled by its lookup.
struct keyKind {
  std::string kind;
};

// The key lookup of one verification: the identity key by id, read in an
// unscoped transaction; its kind, when recorded, goes into holder. Any
// failure fails the lookup (the request is then unauthenticated).
protocol::KeyLookup lookupKeyKind(Server& s, const Context& ctx, std::shared_ptr<keyKind> holder);

// The context carrying the browser facts of an authentication request.
Context withBrowser(const Context& ctx, std::string key_kind, std::string origin);
// The browser facts the context carries; empty when none.
core::BrowserRequest browserOf(const Context& ctx);

// Accepts the request's counter for its key in one org transaction (row
// lock, the 64-wide window, the new state stored); a refusal rolls back.
Status acceptCounter(Server& s, const Context& ctx, const OrgID& org, const protocol::Verified& v);

// A refusal of the request counter; its error text is the code alone.
struct counterError {
  std::string code;   // "counter_replay" or "counter_stale"
  std::string words;  // the sentence shown
};
// The counter refusal an error names, or none.
std::optional<counterError> counterRefusal(const Error& err);
// "session_expired", "session_idle", "session_revoked", "device_revoked"
// for the first session sentinel err wraps; else empty.
std::string sessionCode(const Error& err);
// "device_revoked", "refused" for an identity verifier's refusal, else
// classify's code.
std::string classifyAuth(const Error& err);

// One authentication route's work on a verified request: a result and
// beside it an error (a pending sign-up has both).
using AuthHandler = std::function<RunAnswer(const Context&, const protocol::Verified&)>;
// The route of one envelope operation: read, verify, build the context,
// run h and answer.
net::RouteHandler authRoute(Server& s, std::string op, AuthHandler h);

// The handlers of "admin-signup", "admin-signin", "admin-visit" and
// "admin-stepup".
AuthHandler signupHandler(Server& s);
AuthHandler signinHandler(Server& s);
AuthHandler visitHandler(Server& s);
AuthHandler stepupHandler(Server& s);

// The verb-call authenticator of the remote listener (operation "admin").
Authenticator verbAuthenticator(Server& s);

}  // namespace korvel::adminapi
