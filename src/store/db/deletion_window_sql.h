// The statement texts of store/db/deletion_window.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/deletion_window.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Nothing here orders or limits the rows, so the answer is well defined only while an org has at
// most one row in zones.
inline constexpr One<std::string, OrgID> GetOrgZoneName{
    R"sql(-- name: GetOrgZoneName :one
SELECT zone
FROM zones
WHERE org_id = $1
)sql"};

// An aggregate without GROUP BY yields one row even when no grant matches, so the empty case
// arrives as NULL in that row and not as a missing row. With ends of 10 May and 20 June, a cap of
// 1 June answers 1 June and a cap of 1 July answers 20 June.
inline constexpr One<std::optional<Time>, OrgAndTime> GetGrantsUntil{
    R"sql(-- name: GetGrantsUntil :one
SELECT CASE WHEN max(not_after) IS NULL THEN NULL ELSE least(max(not_after), $2::timestamptz) END
FROM grants
WHERE org_id = $1 AND state IN ('offered', 'accepted', 'active')
)sql"};

// The placeholders follow the described order of InsertOrgDeletionParams, so its members and this
// column list must change together. The literal 'leaving' is the state that CancelOrgDeletion and
// the window test of OrgDeletionDue look for.
inline constexpr Exec<InsertOrgDeletionParams> InsertOrgDeletion{
    R"sql(-- name: InsertOrgDeletion :exec
INSERT INTO org_deletions (id, org_id, class, reason, ticket, zone, started_by, prev_status,
                           started_at, purge_after, grants_until, state)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, 'leaving')
)sql"};

// The state test sits in the UPDATE itself, so a deletion that is already purging or cancelled
// gives 0 rows and stays unchanged. Only the deletion row is written; the org's own status is not
// put back here.
inline constexpr ExecRows<CancelOrgDeletionParams> CancelOrgDeletion{
    R"sql(-- name: CancelOrgDeletion :execrows
UPDATE org_deletions SET state = 'cancelled', cancelled_by = $3, cancelled_at = now()
WHERE org_id = $1 AND id = $2 AND state = 'leaving'
)sql"};

// Reading from orgs means an unknown org gives no row, which differs from false. The window's end
// is inclusive and is compared with the caller's $2, not the database clock: a purge_after of
// 12:00 is due at 12:00.
inline constexpr One<bool, OrgDeletionDueParams> OrgDeletionDue{
    R"sql(-- name: OrgDeletionDue :one
SELECT EXISTS (SELECT 1 FROM org_deletions d
               WHERE d.org_id = $1
                 AND (d.state = 'purging' OR (d.state = 'leaving' AND d.purge_after <= $2)))
    OR (o.status = 'deleted'
        AND (EXISTS (SELECT 1 FROM signer_org_retire r
                     WHERE r.org_id = $1 AND r.state = 'requested')
             OR EXISTS (SELECT 1 FROM grants g WHERE g.org_id = $1)
             OR ($3::bool
                 AND EXISTS (SELECT 1 FROM signer_org_retire r
                             WHERE r.org_id = $1 AND r.state IN ('requested', 'destroyed'))
                 AND EXISTS (SELECT 1 FROM org_deletions d
                             JOIN dns_delegations z ON z.zone = d.zone
                             WHERE d.org_id = $1 AND d.state = 'deleted' AND d.zone <> ''
                               AND z.state <> 'removed'))))
FROM orgs o
WHERE o.id = $1
)sql"};

}  // namespace korvel::store::db::sql
