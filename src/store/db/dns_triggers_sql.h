// The statement texts of store/db/dns_triggers.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/dns_triggers.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr Many<std::string, std::string> SignerHandleOrgIDs{
    R"sql(-- name: SignerHandleOrgIDs :many
SELECT DISTINCT org_id
FROM registry_statements
WHERE type = 'org' AND convert_from(body, 'UTF8')::jsonb #>> '{payload,handle}' = $1
ORDER BY org_id
)sql"};

inline constexpr One<SignerOrgRetireRequestedRow, std::string> SignerOrgRetireRequested{
    R"sql(-- name: SignerOrgRetireRequested :one
SELECT state, requested_at FROM signer_org_retire WHERE org_id = $1
)sql"};

}  // namespace korvel::store::db::sql
