// The signer's reads and writes of its own org deletion record
// (signer_org_retire), in the org's scope under the signer role. Each statement
// is one typed function, written at build time from its text in
// retire_record_sql.h.
#pragma once

#include <string>

#include "base/org_retire_state.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

// The state of the org's deletion record; no row when the org was never
// being deleted.
Result<OrgRetireState> SignerOrgRetireState(const Context& ctx, DBTX& db,
                                            const EmptyIfNone<OrgID>& args);

}  // namespace korvel::store::db
