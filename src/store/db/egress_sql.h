// The statement texts of store/db/egress.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/egress.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Reads and guarded writes on an org's egress rows and its catalog, each text paired with its
// parameter and result types. The writes to egress_rows carry the status they require in their own
// WHERE clause, so the row count tells a caller whether the guard held. The clock read uses
// clock_timestamp(), which moves on within a transaction, where now() stays at its start.
inline constexpr One<Time> EgressClockNow{R"sql(-- name: EgressClockNow :one
SELECT clock_timestamp()
)sql"};

inline constexpr One<bool, EmptyIfNone<OrgID>> EgressV0Imported{R"sql(-- name: EgressV0Imported :one
SELECT EXISTS (SELECT 1 FROM v0_orgs WHERE org_id = $1 AND state <> 'detached')
)sql"};

inline constexpr One<bool, EgressSiteParams> EgressActiveAnchoredAt{
    R"sql(-- name: EgressActiveAnchoredAt :one
SELECT EXISTS (
  SELECT 1 FROM egress_rows
  WHERE org_id = $1 AND status = 'active' AND $2 = ANY(anchor_sites))
)sql"};

// A repeated declare overwrites the row only while it is declared or retired; against an active
// row the count is 0 and nothing changes. exit_addrs is not in the SET list, so a redeclared row
// keeps the addresses it had.
inline constexpr ExecRows<DeclareEgressRowParams> DeclareEgressRow{
    R"sql(-- name: DeclareEgressRow :execrows
INSERT INTO egress_rows (org_id, name, catalog_ref, cidrs, status, anchor_sites, device_scope)
VALUES ($1, $2, $3, $4, 'declared', $5, $6)
ON CONFLICT (org_id, name) DO UPDATE
SET catalog_ref = EXCLUDED.catalog_ref, cidrs = EXCLUDED.cidrs, status = 'declared',
    anchor_sites = EXCLUDED.anchor_sites, device_scope = EXCLUDED.device_scope,
    updated_at = now()
WHERE egress_rows.status IN ('declared', 'retired')
)sql"};

// $5 lists the statuses the row may leave, so of two racing changes from the same status the later
// one finds it changed and counts 0.
inline constexpr ExecRows<SetEgressStatusParams> SetEgressStatusGuarded{
    R"sql(-- name: SetEgressStatusGuarded :execrows
UPDATE egress_rows
SET status = $3, exit_addrs = $4, updated_at = now()
WHERE org_id = $1 AND name = $2 AND status = ANY($5::text[])
)sql"};

inline constexpr ExecRows<SetEgressScopeParams> SetEgressScopeGuarded{
    R"sql(-- name: SetEgressScopeGuarded :execrows
UPDATE egress_rows
SET device_scope = $3, updated_at = now()
WHERE org_id = $1 AND name = $2 AND status = $4
)sql"};

// A colliding row is left as stored and counts 0, which is not an error.
inline constexpr ExecRows<InsertEgressCatalogParams> InsertEgressCatalogIfAbsent{
    R"sql(-- name: InsertEgressCatalogIfAbsent :execrows
INSERT INTO egress_catalog (org_id, name, cidrs, notes)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

}  // namespace korvel::store::db::sql
