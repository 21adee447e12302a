// The statement texts of store/db/retire_record.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/retire_record.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr One<OrgRetireState, EmptyIfNone<OrgID>> SignerOrgRetireState{
    R"sql(-- name: SignerOrgRetireState :one
SELECT state FROM signer_org_retire WHERE org_id = $1
)sql"};

}  // namespace korvel::store::db::sql
