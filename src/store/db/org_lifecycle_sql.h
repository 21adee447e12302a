// The statement texts of store/db/org_lifecycle.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/org_lifecycle.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Pairs each SQL text with the types of its result and its arguments, so a call with the wrong
// types does not compile. One reads a single row, Many a list, Exec reports only success or
// failure, and ExecRows the number of rows touched. The row lock and the advisory lock taken here
// end with the transaction, so they guard a later write only when it runs in the same one.
inline constexpr One<V0OrgGuardRow, std::string> GetV0OrgGuard{
    R"sql(-- name: GetV0OrgGuard :one
SELECT state, writeback, writeback_paused
FROM v0_orgs
WHERE org_id = $1
)sql"};

// FOR UPDATE makes other writers of this org row wait, so the ring read here is still the stored
// one when SetOrgRing follows in the same transaction.
inline constexpr One<std::string, OrgID> LockOrgRing{R"sql(-- name: LockOrgRing :one
SELECT ring
FROM orgs
WHERE id = $1
FOR UPDATE
)sql"};

inline constexpr Exec<SetOrgRingParams> SetOrgRing{R"sql(-- name: SetOrgRing :exec
UPDATE orgs SET ring = $2, updated_at = now()
WHERE id = $1
)sql"};

// Devices without a ring of their own are skipped, so their updated_at stays as it was and the
// count covers only rings that were removed.
inline constexpr ExecRows<OrgID> ClearDeviceRings{R"sql(-- name: ClearDeviceRings :execrows
UPDATE devices SET ring = NULL, updated_at = now()
WHERE org_id = $1 AND ring IS NOT NULL
)sql"};

// The lock key is a 32-bit hash, so two handles with equal hashes merely wait for each other.
inline constexpr One<bool, std::string> LockOrgHandleName{R"sql(-- name: LockOrgHandleName :one
SELECT true FROM pg_advisory_xact_lock(hashtext('org-handle:' || $1::text))
)sql"};

inline constexpr ExecRows<std::string> DeleteOrgHandle{R"sql(-- name: DeleteOrgHandle :execrows
DELETE FROM org_handles
WHERE org_id = $1
)sql"};

inline constexpr Exec<std::string> SetOrgOwnerLess{R"sql(-- name: SetOrgOwnerLess :exec
UPDATE orgs SET owner_less = true
WHERE id = $1
)sql"};

inline constexpr One<bool, SeedOrgZonesParams> SeedOrgZones{R"sql(-- name: SeedOrgZones :one
SELECT true FROM net_zones_backfill($1, $2)
)sql"};

inline constexpr One<bool, OrgID> OrgV4NeverUsed{R"sql(-- name: OrgV4NeverUsed :one
SELECT NOT (
  EXISTS (
    SELECT 1
    FROM (SELECT device_id, networks FROM issued_certs WHERE org_id = $1
          UNION ALL
          SELECT device_id, networks FROM issued_certs_archive WHERE org_id = $1) c
    WHERE EXISTS (SELECT 1 FROM unnest(c.networks) AS n WHERE family(n) = 4)
      AND (c.device_id IS NULL
           OR (NOT EXISTS (SELECT 1 FROM devices d
                           WHERE d.org_id = $1 AND d.id = c.device_id
                             AND d.kind IN ('lighthouse', 'fedlighthouse'))
               AND NOT EXISTS (SELECT 1 FROM devices_archive a
                               WHERE a.org_id = $1 AND a.id = c.device_id
                                 AND a.row ->> 'kind' IN ('lighthouse', 'fedlighthouse'))))
  )
  OR EXISTS (SELECT 1 FROM grants WHERE org_id = $1)
)
)sql"};

inline constexpr One<bool, EmptyIfNone<OrgID>> SeedOrgGroups{R"sql(-- name: SeedOrgGroups :one
SELECT true FROM (SELECT groups_seed($1)) s
)sql"};

inline constexpr One<int64_t, EmptyIfNone<OrgID>> CountOrgGroups{R"sql(-- name: CountOrgGroups :one
SELECT count(*)
FROM groups
WHERE org_id = $1
)sql"};

inline constexpr Many<std::string, EmptyIfNone<OrgID>> ListTechMintableGroups{
    R"sql(-- name: ListTechMintableGroups :many
SELECT name
FROM groups
WHERE org_id = $1 AND techs_may_apply
ORDER BY name
)sql"};

}  // namespace korvel::store::db::sql
