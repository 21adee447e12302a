// The statement texts of store/db/orgs.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/orgs.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Holds the SQL behind the org row, its settings and prefixes, and two kinds of generation and
// trust documents. Every statement is keyed by the org through $1. Rules that must hold under
// concurrent callers sit in the SQL itself, as WHERE guards, conflict clauses and greatest(),
// instead of a read followed by a write. Others, such as one current trust document per org, rest
// on the table's constraints, which report a breach as an SQL error.
inline constexpr One<Org, NamedOrg> GetOrg{R"sql(-- name: GetOrg :one
SELECT id, handle, display_name, status, v6_prefix, v4_prefix, anchor_kid, registry_state,
       render_profile, created_at, updated_at, handle_released_at, handle_release_after,
       owner_less, ring
FROM orgs
WHERE id = $1
)sql"};

// Status, registry state, ring and owner_less are not listed, so a new org takes the column
// defaults for them.
inline constexpr Exec<InsertOrgParams> InsertOrg{R"sql(-- name: InsertOrg :exec
INSERT INTO orgs (id, handle, display_name, v6_prefix, v4_prefix, render_profile)
VALUES ($1, $2, $3, $4, $5, $6)
)sql"};

inline constexpr Exec<SetOrgAnchorParams> SetOrgAnchor{R"sql(-- name: SetOrgAnchor :exec
UPDATE orgs SET anchor_kid = $2
WHERE id = $1
)sql"};

inline constexpr Exec<SetOrgDisplayNameParams> SetOrgDisplayName{
    R"sql(-- name: SetOrgDisplayName :exec
UPDATE orgs SET display_name = $2
WHERE id = $1
)sql"};

inline constexpr Exec<SetOrgStatusParams> SetOrgStatus{R"sql(-- name: SetOrgStatus :exec
UPDATE orgs SET status = $2
WHERE id = $1
)sql"};

// The IS NULL test and the write are one statement. Of two callers setting a range at once, the
// second waits for the row, finds it filled and changes 0 rows.
inline constexpr ExecRows<SetOrgV4PrefixParams> SetOrgV4Prefix{
    R"sql(-- name: SetOrgV4Prefix :execrows
UPDATE orgs SET v4_prefix = $2, updated_at = now()
WHERE id = $1 AND v4_prefix IS NULL
)sql"};

inline constexpr Many<ListOrgSettingsRow, std::string> ListOrgSettings{
    R"sql(-- name: ListOrgSettings :many
SELECT key, value
FROM org_settings
WHERE org_id = $1
)sql"};

inline constexpr Exec<SetOrgSettingParams> SetOrgSetting{R"sql(-- name: SetOrgSetting :exec
INSERT INTO org_settings (org_id, key, value)
VALUES ($1, $2, $3)
ON CONFLICT (org_id, key) DO UPDATE SET value = EXCLUDED.value
)sql"};

inline constexpr Many<ListPrefixesRow, std::string> ListPrefixes{R"sql(-- name: ListPrefixes :many
SELECT prefix, purpose
FROM prefixes
WHERE org_id = $1
ORDER BY prefix
)sql"};

inline constexpr Exec<InsertPrefixParams> InsertPrefix{R"sql(-- name: InsertPrefix :exec
INSERT INTO prefixes (org_id, prefix, purpose)
VALUES ($1, $2, $3)
)sql"};

// The conflict clause makes a repeated call keep the number reached so far instead of setting it
// back to 0.
inline constexpr Exec<std::string> InitGeneration{R"sql(-- name: InitGeneration :exec
INSERT INTO generations (org_id, gen)
VALUES ($1, 0)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr One<int64_t, std::string> GetGeneration{R"sql(-- name: GetGeneration :one
SELECT gen
FROM generations
WHERE org_id = $1
)sql"};

// The number is the clock in microseconds, or one more than the stored number if that is higher.
// With 0 stored and a clock of 1700000000.5 seconds the result is 1700000000500000; a second bump
// in the same microsecond gives 1700000000500001. So it rises even when the clock stands still or
// is set back.
inline constexpr One<int64_t, std::string> BumpGeneration{R"sql(-- name: BumpGeneration :one
UPDATE generations
SET gen = greatest(gen + 1, (extract(epoch from clock_timestamp()) * 1000000)::bigint)
WHERE org_id = $1
RETURNING gen
)sql"};

inline constexpr One<GetDocGenRow, GetDocGenParams> GetDocGen{R"sql(-- name: GetDocGen :one
SELECT gen, fp
FROM doc_gens
WHERE org_id = $1 AND device_id = $2 AND kind = $3
)sql"};

inline constexpr Many<ListDocGensRow, std::string> ListDocGens{R"sql(-- name: ListDocGens :many
SELECT device_id, kind, fp, updated_at
FROM doc_gens
WHERE org_id = $1
)sql"};

// A new row starts at the clock; an existing one follows the same rule as BumpGeneration. The
// update names only gen and fp, so other columns of the row, such as apply and own_cas, keep their
// values.
inline constexpr One<int64_t, UpsertDocGenParams> UpsertDocGen{R"sql(-- name: UpsertDocGen :one
INSERT INTO doc_gens (org_id, device_id, kind, gen, fp)
VALUES ($1, $2, $3, (extract(epoch from clock_timestamp()) * 1000000)::bigint, $4)
ON CONFLICT (org_id, device_id, kind) DO UPDATE
SET gen = greatest(doc_gens.gen + 1, (extract(epoch from clock_timestamp()) * 1000000)::bigint),
    fp = EXCLUDED.fp
RETURNING gen
)sql"};

// Reading this as a single row relies on the unique rule that allows one current document per org.
inline constexpr One<GetCurrentTrustDocRow, OrgID> GetCurrentTrustDoc{
    R"sql(-- name: GetCurrentTrustDoc :one
SELECT epoch, envelope, controller_id
FROM trust_docs
WHERE org_id = $1 AND state = 'current'
)sql"};

inline constexpr One<GetCurrentTrustSinceRow, std::string> GetCurrentTrustSince{
    R"sql(-- name: GetCurrentTrustSince :one
SELECT epoch, updated_at
FROM trust_docs
WHERE org_id = $1 AND state = 'current'
)sql"};

inline constexpr One<GetTrustDocRow, OrgAndEpoch> GetTrustDoc{R"sql(-- name: GetTrustDoc :one
SELECT epoch, envelope, controller_id, state
FROM trust_docs
WHERE org_id = $1 AND epoch = $2
)sql"};

inline constexpr One<int64_t, std::string> GetMaxTrustEpoch{R"sql(-- name: GetMaxTrustEpoch :one
SELECT coalesce(max(epoch), -1)::bigint
FROM trust_docs
WHERE org_id = $1
)sql"};

inline constexpr Exec<InsertTrustDocParams> InsertTrustDoc{R"sql(-- name: InsertTrustDoc :exec
INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state)
VALUES ($1, $2, $3, $4, $5)
)sql"};

// With no current document this changes nothing and is no error, so it can also run before an
// org's first promotion.
inline constexpr Exec<std::string> SupersedeCurrentTrustDoc{
    R"sql(-- name: SupersedeCurrentTrustDoc :exec
UPDATE trust_docs SET state = 'superseded'
WHERE org_id = $1 AND state = 'current'
)sql"};

inline constexpr Exec<OrgAndEpoch> PromoteTrustDoc{R"sql(-- name: PromoteTrustDoc :exec
UPDATE trust_docs SET state = 'current'
WHERE org_id = $1 AND epoch = $2
)sql"};

}  // namespace korvel::store::db::sql
