// The start of an org's deletion (core/org/orgdelete.h holds its
// transaction, the cancel and the due check): after the start has
// committed, nothing undoes it, and the steps that reach outside the org
// (the instance audit line, the home notices, the sweep of the org's
// people's tech devices out of other orgs, the grant revocations, the key
// retirement and the notice) only leave their outcome in the answer's
// texts. Functions keep no state; safe from any thread.
#pragma once

#include "base/context.h"
#include "core/org/orgdelete.h"
#include "core/service/errors.h"

namespace korvel::core {

struct Core;

// Starts the deletion; the answer carries the plan and the outcome texts
// of the outside steps. A refusal or failure before the commit comes with
// an empty record (no id); a failed instance audit line after the commit
// comes beside the record, and the deletion stands.
Answered<OrgDeletion> StartOrgDeletion(Core& c, const Context& ctx, const DeleteOrgReq& req);

}  // namespace korvel::core
