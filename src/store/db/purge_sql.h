// The statement texts of store/db/purge.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/purge.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Holds the SQL of an org's purge as typed constants: the result type where rows come back, then
// the type bound to the parameters, whose described members stand in the order of $1, $2 and so
// on. A deletion moves from leaving to purging to deleted, and the state test in each of those
// updates keeps a step from being skipped or repeated. Reordering a params struct or renumbering a
// statement has to be done on both sides together.
inline constexpr One<bool, OrgID> OrgPurging{R"sql(-- name: OrgPurging :one
SELECT EXISTS (SELECT 1 FROM org_deletions WHERE org_id = $1 AND state = 'purging')
)sql"};

inline constexpr One<std::string, OrgAndId> GetDeletionZone{R"sql(-- name: GetDeletionZone :one
SELECT zone
FROM org_deletions
WHERE org_id = $1 AND id = $2
)sql"};

// The test on leaving lets the move happen once. Under read committed, a second concurrent call
// waits for the first to commit, checks the state again and changes 0 rows.
inline constexpr ExecRows<OrgAndId> SetDeletionPurging{R"sql(-- name: SetDeletionPurging :execrows
UPDATE org_deletions
SET state = 'purging'
WHERE org_id = $1 AND id = $2 AND state = 'leaving'
)sql"};

inline constexpr Many<std::string, std::string> ListTLSBundleDevices{
    R"sql(-- name: ListTLSBundleDevices :many
SELECT DISTINCT device_id
FROM tls_bundles
WHERE org_id = $1
ORDER BY device_id
)sql"};

// The comparison is strict, so a bundle whose not_after equals the bound time counts as expired.
// fp breaks ties, which keeps the order stable.
inline constexpr Many<PurgeBundle, LiveDeviceBundlesParams> ListLiveDeviceBundles{
    R"sql(-- name: ListLiveDeviceBundles :many
SELECT fp, cert_pem, zone
FROM tls_bundles
WHERE org_id = $1 AND device_id = $2 AND not_after > $3
ORDER BY not_after, fp
)sql"};

inline constexpr Many<PurgeBundle, OrgAndZone> ListZoneBundles{
    R"sql(-- name: ListZoneBundles :many
SELECT fp, cert_pem, zone
FROM tls_bundles
WHERE org_id = $1 AND zone = $2
ORDER BY created_at, fp
)sql"};

// Leaves issue_number and last_error alone, because CountBugsBeingFiled reads both to tell which
// withdrawn reports may still become issues. The row itself stays, and a second run finds nothing
// queued.
inline constexpr ExecRows<std::string> WithdrawQueuedBugs{
    R"sql(-- name: WithdrawQueuedBugs :execrows
UPDATE bug_reports
SET status = 'withdrawn',
    report = NULL,
    title = NULL,
    reporter = NULL,
    device_id = NULL,
    fingerprint = NULL,
    xorg_fingerprint = NULL,
    needs_person = false
WHERE org_id = $1 AND status = 'queued'
)sql"};

// A withdrawn report with a NULL last_error is not counted, as IN gives NULL for it and not true.
inline constexpr One<int64_t, std::string> CountBugsBeingFiled{
    R"sql(-- name: CountBugsBeingFiled :one
SELECT count(*)
FROM bug_reports
WHERE org_id = $1 AND status = 'withdrawn' AND issue_number IS NULL
  AND last_error IN ('in_flight', 'unknown_outcome')
)sql"};

// The NOT NULL test also lets issue_number be read into the plain int32_t of FiledBug.
inline constexpr Many<FiledBug, std::string> ListFiledBugs{R"sql(-- name: ListFiledBugs :many
SELECT id, issue_number
FROM bug_reports
WHERE org_id = $1 AND issue_number IS NOT NULL AND status <> 'removed'
ORDER BY created_at, id
)sql"};

inline constexpr Many<std::string, std::string> ListBoundUsers{R"sql(-- name: ListBoundUsers :many
SELECT DISTINCT user_id
FROM role_bindings
WHERE org_id = $1
ORDER BY user_id
)sql"};

// The newest deletion decides, whatever its state. If an older one has a grants_until and the
// newest has NULL, the answer is NULL and not the older time.
inline constexpr One<std::optional<Time>, std::string> LatestGrantsUntil{
    R"sql(-- name: LatestGrantsUntil :one
SELECT grants_until
FROM org_deletions
WHERE org_id = $1
ORDER BY started_at DESC
LIMIT 1
)sql"};

inline constexpr Many<std::string, std::string> ListUnackedRevokes{
    R"sql(-- name: ListUnackedRevokes :many
SELECT id
FROM grants
WHERE org_id = $1 AND state = 'revoked' AND delivery NOT IN ('delivered', 'peer revoked')
ORDER BY id
)sql"};

// With held = {g1}, the documents of g1 stay and those of g2 go. An empty list matches nothing
// under ANY, so every grant document of the org is deleted.
inline constexpr ExecRows<OrgAndHeld> DeleteGrantDocsExcept{
    R"sql(-- name: DeleteGrantDocsExcept :execrows
DELETE FROM grant_docs
WHERE org_id = $1 AND NOT (grant_id = ANY($2::text[]))
)sql"};

inline constexpr ExecRows<OrgAndHeld> DeleteGrantsExcept{
    R"sql(-- name: DeleteGrantsExcept :execrows
DELETE FROM grants
WHERE org_id = $1 AND NOT (id = ANY($2::text[]))
)sql"};

inline constexpr ExecRows<std::string> DeleteOrgTrustDocs{
    R"sql(-- name: DeleteOrgTrustDocs :execrows
DELETE FROM trust_docs
WHERE org_id = $1
)sql"};

// Keeps the row and its handle, which GetDeletedZone joins to, and blanks the display name.
inline constexpr Exec<TombstoneOrgParams> TombstoneOrg{R"sql(-- name: TombstoneOrg :exec
UPDATE orgs
SET status = 'deleted', display_name = '', handle_release_after = $2
WHERE id = $1
)sql"};

// now() is the start time of the transaction, so purged_at can be earlier than the moment this
// ran. Text in counts that is not valid JSON fails the cast, and the deletion stays purging.
inline constexpr ExecRows<FinishDeletionParams> FinishDeletion{
    R"sql(-- name: FinishDeletion :execrows
UPDATE org_deletions
SET state = 'deleted', purged_at = now(), counts = $3::jsonb
WHERE org_id = $1 AND id = $2 AND state = 'purging'
)sql"};

inline constexpr Many<std::string, std::string> ListHomePeople{R"sql(-- name: ListHomePeople :many
SELECT id
FROM users
WHERE home_org = $1 AND removed_at IS NULL
ORDER BY created_at, id
)sql"};

// array_remove takes out every occurrence: {a, b, a} without a becomes {b}. The WHERE clause keeps
// other sessions from being rewritten and counted, and a session left with an empty array is not
// deleted.
inline constexpr ExecRows<std::string> DropOrgFromSessions{
    R"sql(-- name: DropOrgFromSessions :execrows
UPDATE sessions
SET org_ids = array_remove(org_ids, $1)
WHERE $1 = ANY(org_ids)
)sql"};

inline constexpr ExecRows<std::string> DropOrgFromBridgeIdentities{
    R"sql(-- name: DropOrgFromBridgeIdentities :execrows
UPDATE bridge_identities
SET orgs = array_remove(orgs, $1)
WHERE $1 = ANY(orgs)
)sql"};

inline constexpr ExecRows<std::string> DeleteOrgStepupTickets{
    R"sql(-- name: DeleteOrgStepupTickets :execrows
DELETE FROM stepup_tickets
WHERE org_id = $1
)sql"};

inline constexpr ExecRows<std::string> DeleteOrgStepupBatchOpen{
    R"sql(-- name: DeleteOrgStepupBatchOpen :execrows
DELETE FROM stepup_batch_open
WHERE org_id = $1
)sql"};

inline constexpr ExecRows<std::string> DeleteZoneDNSRecords{
    R"sql(-- name: DeleteZoneDNSRecords :execrows
DELETE FROM dns_records
WHERE zone = $1
)sql"};

inline constexpr ExecRows<std::string> DeleteZoneDNSGens{R"sql(-- name: DeleteZoneDNSGens :execrows
DELETE FROM dns_gens
WHERE zone = $1
)sql"};

// EXISTS gives false both when the zone has no delegation row and when all its rows are removed,
// so live is never NULL.
inline constexpr One<DeletedZoneRow, OrgID> GetDeletedZone{
    R"sql(-- name: GetDeletedZone :one
SELECT d.zone, o.handle,
       EXISTS (SELECT 1 FROM dns_delegations g WHERE g.zone = d.zone AND g.state <> 'removed')
         AS live
FROM org_deletions d
JOIN orgs o ON o.id = d.org_id
WHERE d.org_id = $1 AND d.state = 'deleted'
ORDER BY d.started_at DESC
LIMIT 1
)sql"};

}  // namespace korvel::store::db::sql
