// The statement texts of store/db/docs_gens.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/docs_gens.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr One<DocGenFullRow, GetDocGenParams> GetDocGenFull{
    R"sql(-- name: GetDocGenFull :one
SELECT gen, fp, own_cas, apply
FROM doc_gens
WHERE org_id = $1 AND device_id = $2 AND kind = $3
)sql"};

inline constexpr ExecRows<SetDocGenIssuedParams> SetDocGenIssued{
    R"sql(-- name: SetDocGenIssued :execrows
UPDATE doc_gens SET own_cas = $4, apply = $5, updated_at = now()
WHERE org_id = $1 AND device_id = $2 AND kind = $3
)sql"};

}  // namespace korvel::store::db::sql
