// The end of a signed-in person's session ("session end") and the audited
// change of a session that it and the write window's lock share. Safe from
// any thread; every call runs its own short transactions.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// Revokes the session of token (an unknown token: the store's not-found
// error), then audits "session.end" by actor in each of its orgs. Audit
// failures are joined, one line per org; the session stays revoked.
Status EndSession(Core& c, const Context& ctx, std::string_view token, std::string_view actor);

// The audit of a change to a session: its actor and verb, and what the
// change did as a failed audit names it ("the session ended"). Views, read
// during the call only.
struct SessionChangeAudit {
  std::string_view actor;
  std::string_view verb;
  std::string_view done;
};

// Reads the session of token and runs change on it (by its id) in one
// unscoped transaction (an unknown token: the store's not-found error),
// then audits the verb by the actor in each of the session's orgs. Each
// audit failure is collected as "<done>, but its audit in <org> failed:
// <cause>" and the collection returned joined; the change stays.
Status changeSessionAudited(
    Core& c, const Context& ctx, std::string_view token,
    const std::function<Status(store::Tx&, const std::string& session_id)>& change,
    const SessionChangeAudit& audit);

}  // namespace korvel::core
