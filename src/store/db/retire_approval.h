// The core's queries over the Owner approval of an org retire step: its use,
// and the signed statements it keeps for a repeat. Each statement is one typed
// function, written at build time from its text in retire_approval_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "store/conn.h"
#include "store/db/params.h"

namespace korvel::store::db {

// Marks the approval used whatever its state, so it finishes one step once;
// a row never decided gets the database's now as its decision time.
Result<int64_t> MarkRetireApprovalUsed(const Context& ctx, DBTX& db, const OrgAndId& args);

}  // namespace korvel::store::db
