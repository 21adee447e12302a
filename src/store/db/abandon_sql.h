// The statement texts of store/db/abandon.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/abandon.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Holds the SQL that judges, records and undoes a pending org's life: lock, window and uses are
// read first, then the deletion row and the org's tombstone are written. Placeholders follow the
// member order of the parameter structs, so reordering members shifts the values. The advisory
// lock here lasts until its transaction ends, so it must be taken inside the transaction that does
// the work. Two orgs whose hashes collide merely wait for each other.
inline constexpr One<bool, OrgID> LockOwnerBind{R"sql(-- name: LockOwnerBind :one
SELECT true FROM pg_advisory_xact_lock(hashtext('owner-bind:' || $1::text))
)sql"};

// For an org created at 12:00:00 the window ends at 12:20:00, and at that exact moment open is
// already false, since the comparison is strict. now() is the transaction's start time, so waiting
// inside a transaction doesn't change the answer.
inline constexpr One<FirstOwnerWindowRow, OrgID> GetFirstOwnerWindow{
    R"sql(-- name: GetFirstOwnerWindow :one
SELECT created_at + interval '1200 seconds' AS ends,
       created_at + interval '1200 seconds' > now() AS open
FROM orgs
WHERE id = $1
)sql"};

// Two role bindings always set other_roles; a single one does unless it is the redeemed direct
// Owner binding. A NULL device_id is tested separately because NULL NOT IN a non-empty set is NULL
// and would hide the certificate. An archived device without a kind counts as a use.
inline constexpr One<OrgUsesRow, std::string> GetOrgUses{R"sql(-- name: GetOrgUses :one
WITH hosted AS (
  SELECT id FROM devices WHERE org_id = $1 AND kind IN ('lighthouse', 'fedlighthouse')
  UNION
  SELECT id FROM devices_archive
  WHERE org_id = $1 AND coalesce(row->>'kind', '') IN ('lighthouse', 'fedlighthouse')
)
SELECT
  (SELECT count(*) FROM owner_credentials WHERE org_id = $1) AS owner_credentials,
  (SELECT count(*) FROM role_bindings WHERE org_id = $1) > 1
    OR EXISTS (
      SELECT 1 FROM role_bindings rb
      WHERE rb.org_id = $1
        AND NOT (rb.role = 'owner' AND rb.source = 'direct' AND EXISTS (
          SELECT 1 FROM user_invites ui
          WHERE ui.org_id = $1 AND ui.role = 'owner' AND ui.used_at IS NOT NULL
            AND ui.used_by = rb.user_id))) AS other_roles,
  EXISTS (SELECT 1 FROM user_invites
          WHERE org_id = $1 AND used_at IS NOT NULL AND role IS DISTINCT FROM 'owner')
    AS other_invites,
  EXISTS (SELECT 1 FROM admin_devices WHERE org_id = $1 AND status <> 'pending') AS admin_devices,
  EXISTS (SELECT 1 FROM tech_devices WHERE org_id = $1 AND status <> 'pending') AS tech_devices,
  EXISTS (SELECT 1 FROM devices
          WHERE org_id = $1 AND kind NOT IN ('lighthouse', 'fedlighthouse')) AS devices,
  EXISTS (SELECT 1 FROM devices_archive
          WHERE org_id = $1
            AND coalesce(row->>'kind', '') NOT IN ('lighthouse', 'fedlighthouse'))
    AS archived_devices,
  EXISTS (SELECT 1 FROM issued_certs
          WHERE org_id = $1 AND (device_id IS NULL OR device_id NOT IN (SELECT id FROM hosted)))
    OR EXISTS (SELECT 1 FROM issued_certs_archive
               WHERE org_id = $1
                 AND (device_id IS NULL OR device_id NOT IN (SELECT id FROM hosted))) AS certs,
  EXISTS (SELECT 1 FROM join_codes
          WHERE org_id = $1 AND used > 0 AND kind IN ('device', 'fleet')) AS join_codes,
  EXISTS (SELECT 1 FROM reservations WHERE org_id = $1) AS reservations,
  EXISTS (SELECT 1 FROM owner_emergency_keys WHERE org_id = $1) AS emergency_keys,
  EXISTS (SELECT 1 FROM grants WHERE org_id = $1) AS grants,
  EXISTS (SELECT 1 FROM v0_orgs WHERE org_id = $1) AS v0_rows,
  EXISTS (SELECT 1 FROM tls_bundles WHERE org_id = $1) AS tls_bundles
)sql"};

// $7 fills started_at, purge_after and purged_at, so the row needs no later purge.
inline constexpr Exec<InsertAbandonDeletionParams> InsertAbandonDeletion{
    R"sql(-- name: InsertAbandonDeletion :exec
INSERT INTO org_deletions (id, org_id, class, reason, ticket, started_by, prev_status, state,
                           started_at, purge_after, purged_at, counts)
VALUES ($1, $2, 'abandon', $3, $4, $5, $6, 'deleted', $7, $7, $7, $8)
)sql"};

// The state guard makes a repeat harmless: the second run matches no row and returns 0.
inline constexpr ExecRows<CloseDeletionParams> CloseAbandonedDeletion{
    R"sql(-- name: CloseAbandonedDeletion :execrows
UPDATE org_deletions SET state = 'deleted', purged_at = now(), counts = $2
WHERE id = $1 AND state = 'leaving'
)sql"};

// The org's row stays, with its name blanked.
inline constexpr Exec<std::string> SetOrgAbandoned{R"sql(-- name: SetOrgAbandoned :exec
UPDATE orgs SET status = 'deleted', display_name = '', updated_at = now()
WHERE id = $1
)sql"};

inline constexpr Exec<SetHandleReleaseAfterParams> SetHandleReleaseAfter{
    R"sql(-- name: SetHandleReleaseAfter :exec
UPDATE orgs SET handle_release_after = $2, updated_at = now()
WHERE id = $1
)sql"};

// max() without GROUP BY yields one row even when nothing matches, holding NULL, hence the
// optional.
inline constexpr One<std::optional<Time>, std::string> GetLatestPurgedAt{
    R"sql(-- name: GetLatestPurgedAt :one
SELECT max(purged_at)
FROM org_deletions
WHERE org_id = $1 AND state = 'deleted'
)sql"};

// Returns 1 on activation and 0 if the org isn't pending or has no credential; a second call
// therefore gives 0.
inline constexpr ExecRows<std::string> ActivatePendingOrg{
    R"sql(-- name: ActivatePendingOrg :execrows
UPDATE orgs SET status = 'active', updated_at = now()
WHERE id = $1 AND status = 'pending'
  AND EXISTS (SELECT 1 FROM owner_credentials WHERE org_id = $1)
)sql"};

}  // namespace korvel::store::db::sql
