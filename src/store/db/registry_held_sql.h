// The statement texts of store/db/registry_held.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/registry_held.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Stores registry rows that may already be there, and updates org, zone and approval rows in
// place. Neither insert names a conflict target, so a clash on any unique constraint skips the
// row, while a foreign key or check violation still fails.
inline constexpr Exec<InsertRegistryStatementParams> InsertRegistryStatementIfAbsent{
    R"sql(-- name: InsertRegistryStatementIfAbsent :exec
INSERT INTO registry_statements (hash, org_id, type, oseq, oprev, body, sigs)
VALUES ($1, $2, $3, $4, $5, $6, $7)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr Exec<InsertRegistryEntryParams> InsertRegistryEntryIfAbsent{
    R"sql(-- name: InsertRegistryEntryIfAbsent :exec
INSERT INTO registry_entries (gseq, gprev, statement_hash, ts, envelope, allocator_sig)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr ExecRows<OrgID> SetOrgRegistryPending{
    R"sql(-- name: SetOrgRegistryPending :execrows
UPDATE orgs SET registry_state = 'pending', updated_at = now()
WHERE id = $1 AND registry_state = 'unregistered'
)sql"};

// Takes any prior state, so an org need not pass through 'pending'; a repeat matches again and
// refreshes updated_at.
inline constexpr ExecRows<OrgID> SetOrgRegistered{R"sql(-- name: SetOrgRegistered :execrows
UPDATE orgs SET registry_state = 'registered', updated_at = now()
WHERE id = $1
)sql"};

// A repeat matches 0 rows, since the first run leaves no zone of the org pending.
inline constexpr ExecRows<OrgID> SetPendingZonesRegistered{
    R"sql(-- name: SetPendingZonesRegistered :execrows
UPDATE zones SET delegation_state = 'registered'
WHERE org_id = $1 AND delegation_state = 'pending'
)sql"};

// The path is a text array, so the index is bound as text: key "statements" with index "0"
// addresses detail.statements[0]. The count tells that the approval matched, even where jsonb_set
// finds no such path and leaves subject unchanged.
inline constexpr ExecRows<KeepSignedStatementParams> KeepSignedStatement{
    R"sql(-- name: KeepSignedStatement :execrows
UPDATE approvals
SET subject = jsonb_set(subject, ARRAY['detail', $3::text, $4::text], $5::jsonb)
WHERE org_id = $1 AND id = $2
)sql"};

}  // namespace korvel::store::db::sql
