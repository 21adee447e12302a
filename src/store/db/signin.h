// Sign-in: the re-sync of a person's SSO-rule roles in one org and the pending
// Owner bind that keeps a person off SSO. Each statement is one typed function,
// written at build time from its text in signin_sql.h.
#pragma once

#include "store/conn.h"
#include "store/db/params.h"

namespace korvel::store::db {

// Every binding of the person in the org that an SSO trust rule granted.
Result<int64_t> DeleteUserRuleBindings(const Context& ctx, DBTX& db, const OrgAndUser& args);

// Whether the org waits on an Owner's approval to bind this person as Owner.
Result<bool> PendingOwnerBind(const Context& ctx, DBTX& db, const OrgAndPerson& args);

}  // namespace korvel::store::db
