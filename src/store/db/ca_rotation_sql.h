// The statement texts of store/db/ca_rotation.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/ca_rotation.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

inline constexpr ExecRows<KeepSealedTrustDocParams> KeepSealedTrustDoc{
    R"sql(-- name: KeepSealedTrustDoc :execrows
UPDATE approvals
SET subject = jsonb_set(subject, ARRAY['detail', 'sealed'], $3::jsonb)
WHERE org_id = $1 AND id = $2 AND state = 'approved' AND jsonb_typeof(subject->'detail') = 'object'
)sql"};

}  // namespace korvel::store::db::sql
