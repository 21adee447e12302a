// The admin dispatcher: every verb call of both listeners ends in Do, which
// finds the verb, runs the guards in one fixed order (arguments, the
// session's org, operator-only verbs, the warp batch, the browser gate,
// role, admin-device approval, old clients, the org's state, dry run,
// idempotency, step-up or write window), runs the verb and turns its
// outcome into the one answer record the client prints; it also closes
// the bookkeeping of batch step-ups. Also here: the error codes and HTTP
// statuses of refused calls, the batch step-up issue, the carried home
// statement rules and the envelope settings of the remote listener.
//
// Do holds no lock of its own and runs on the caller's task; any number
// run at once. A retried write with an idempotency key is claimed (a
// session advisory lock on its scoped key) before its verb runs, so two
// concurrent first calls run the verb once: the second waits and answers
// the stored result.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "adminapi/server.h"
#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "core/stepup/stepup.h"
#include "net/http.h"
#include "protocol/verify.h"

namespace korvel::adminapi {

// Runs one verb call for the principal; every refusal is an answer with ok
// false, never a transport error.
adminclient::Response Do(Server& s, const Context& ctx, Principal p, std::string_view noun,
                         std::string_view verb, const adminclient::Request& r);

// The org id an "org" argument names: an "org_" id as it is (unchecked),
// else the org holding the handle (kErrNotFound when none); empty refuses
// "--org is required".
Result<std::string> resolveOrg(Server& s, const Context& ctx, std::string_view text);

// The answer code of an error: the first of step_up, not_enabled,
// secret_found, statement_too_old, statement_refused, refused, pending,
// not_found, name_taken, conflict and busy it matches; else "error".
std::string classify(const Error& err);

// The HTTP status of a refused call: 503 with "Retry-After: 10" for "busy",
// 422 for every other code.
int failStatus(net::Response& w, std::string_view code);

// A refused answer: ok false, the error's text and its code.
adminclient::Response refusal(const Error& err);

// The answer of a refused write window or step-up; a window that needs a
// fresh SSO token answers the result {"window_sso": true}.
adminclient::Response stepUpAnswer(const Error& err);

// What an idempotency record stores of a result: its JSON with the values
// of the top-level "code", "link", "install", "invite", "owner_invite",
// "ignition" and "voucher" replaced by "withheld: shown once".
std::string withholdSecrets(const boost::json::value& result);

// A batch item's arguments as one JSON object, with "code", "bundle",
// "sso_token" and "report" reading "withheld".
std::string summaryArgs(const adminclient::Args& a);

// One step-up ticket for 2 to 20 writes of one org, each checked against
// the verb table (needs a step-up, may be batched, is this org's write).
Result<core::StepUpTicket> issueBatch(Server& s, const Context& ctx, std::string_view token,
                                      const KeyID& kid, const OrgID& org,
                                      std::span<const adminclient::BatchItem> items);

// A handler of verified requests (the verified request's body is JSON).
using VerifiedHandler =
    std::function<Result<boost::json::value>(const Context&, const protocol::Verified&)>;
// The handler run with the request's carried home statement ("home_statement"
// and "home_trust" of the body) in its context, its error through
// carriedRefusal.
VerifiedHandler withCarried(VerifiedHandler h);
// A policy refusal replaced by the carried statement's refusal, if any;
// anything else unchanged.
Status carriedRefusal(const Context& ctx, Status st);
// The answer with the carried statement's verdict applied: a "refused"
// answer takes the statement's refusal, and home_clip_ms is raised to its
// clip.
adminclient::Response carriedAnswer(adminclient::Response r, const Context& ctx);

// The envelope settings of the remote listener: audience the controller
// id, the default clock window, the server's nonce cache (made once, 240
// s), Core's clock, no critical fields, and "admin-signup",
// "admin-signin", "admin-visit" as the operations whose key travels in the
// envelope. The key lookup is the caller's.
protocol::VerifyOptions checks(Server& s);

// Sets "write_window" or "write_window_browser" from the arguments "from",
// "value" and "version"; a change that moved the value sends a
// "write-window-change" notice unless the call is a dry run.
Status setWriteWindow(Server& s, const Context& ctx, const OrgID& org, std::string_view key,
                      const adminclient::Args& a, const Principal& p);

}  // namespace korvel::adminapi
