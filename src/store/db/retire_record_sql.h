// The statement texts of store/db/retire_record.h, each run by its typed function
// in retire_record.cc; included only there and by the list of every statement
// (statements.h), so that callers compile no statement template.
#pragma once

#include "store/db/retire_record.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr One<OrgRetireState, std::string> SignerOrgRetireState{
    R"sql(-- name: SignerOrgRetireState :one
SELECT state FROM signer_org_retire WHERE org_id = $1
)sql"};

}  // namespace korvel::store::db::sql
