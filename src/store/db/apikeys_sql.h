// The statement texts of store/db/apikeys.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/apikeys.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Each constant ties one SQL text to its parameter and row types, and its wrapper tells what comes
// back: One a row, Many a list, ExecRows a count of rows, Exec only success or failure.
// Placeholders follow the order in which a parameter struct describes its members, so moving a
// member means renumbering the text. Due times are compared with a time the caller passes, while
// updated_at takes the transaction's now().
inline constexpr One<std::string, std::string> APIKeyOrg{R"sql(-- name: APIKeyOrg :one
SELECT org_id
FROM api_key_orgs
WHERE id = $1
)sql"};

// The first use stores count 1 and a one-element array. A conflict adds 1 to the count whatever
// the CASE picks, so a 51st new address is counted but not stored.
inline constexpr Exec<BumpAPIKeyUsageParams> BumpAPIKeyUsage{R"sql(-- name: BumpAPIKeyUsage :exec
INSERT INTO api_key_usage (org_id, key_id, hour, route, status, ips, count)
VALUES ($1, $2, $3, $4, $5, ARRAY[$6::inet], 1)
ON CONFLICT (org_id, key_id, hour, route, status) DO UPDATE
SET count = api_key_usage.count + 1,
    updated_at = now(),
    ips = CASE
            WHEN $6::inet = ANY (api_key_usage.ips) OR cardinality(api_key_usage.ips) >= 50
              THEN api_key_usage.ips
            ELSE array_append(api_key_usage.ips, $6::inet)
          END
)sql"};

inline constexpr One<bool, OrgAndUser> CreatorHoldsAdmin{R"sql(-- name: CreatorHoldsAdmin :one
SELECT EXISTS (
  SELECT 1
  FROM role_bindings
  WHERE org_id = $1 AND user_id = $2 AND role IN ('owner', 'admin')
)
)sql"};

// The CASE reads the row as it was before the update. A null revoke_at compares as null, so such a
// key can only expire. Skipping finished states makes a second run return nothing.
inline constexpr Many<ExpireAPIKeysRow, ExpireAPIKeysParams> ExpireAPIKeys{
    R"sql(-- name: ExpireAPIKeys :many
UPDATE api_keys
SET state = CASE WHEN expires_at <= $2::timestamptz THEN 'expired' ELSE 'revoked' END,
    suspended_reason = '',
    updated_at = now()
WHERE org_id = $1
  AND state IN ('active', 'suspended')
  AND (expires_at <= $2::timestamptz OR revoke_at <= $2::timestamptz)
RETURNING id, state
)sql"};

inline constexpr One<GetAPIKeyRow, OrgAndId> GetAPIKey{R"sql(-- name: GetAPIKey :one
SELECT secret_sha256, org_id, id, name, scopes, ip_allow, kind, state, suspended_reason,
       survives_creator, created_by, expires_at, revoke_at, last_used_at, last_used_ip,
       successor_id, created_at, updated_at
FROM api_keys
WHERE org_id = $1 AND id = $2
)sql"};

inline constexpr One<bool, APIKeyFlagParams> HasAPIKeyFlag{R"sql(-- name: HasAPIKeyFlag :one
SELECT EXISTS (
  SELECT 1
  FROM api_key_flags
  WHERE org_id = $1 AND key_id = $2 AND kind = $3 AND detail = $4
)
)sql"};

inline constexpr Exec<InsertAPIKeyParams> InsertAPIKey{R"sql(-- name: InsertAPIKey :exec
INSERT INTO api_keys
  (org_id, id, name, secret_sha256, scopes, ip_allow, kind, created_by, survives_creator,
   expires_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)
)sql"};

inline constexpr Many<ApiKeyFlag, ListAPIKeyFlagsParams> ListAPIKeyFlags{
    R"sql(-- name: ListAPIKeyFlags :many
SELECT org_id, key_id, kind, detail, shown_until, created_at, updated_at
FROM api_key_flags
WHERE org_id = $1 AND shown_until > $2
ORDER BY key_id, created_at
)sql"};

inline constexpr Many<ListAPIKeysRow, std::string> ListAPIKeys{R"sql(-- name: ListAPIKeys :many
SELECT org_id, id, name, scopes, ip_allow, kind, state, suspended_reason, survives_creator,
       created_by, expires_at, revoke_at, last_used_at, last_used_ip, successor_id, created_at,
       updated_at
FROM api_keys
WHERE org_id = $1
ORDER BY name, created_at
)sql"};

// The state test gives the count its meaning: 1 when this call suspended the key, 0 when the key
// is unknown or not active.
inline constexpr ExecRows<OrgAndId> SuspendAPIKey{R"sql(-- name: SuspendAPIKey :execrows
UPDATE api_keys
SET state = 'suspended',
    suspended_reason = 'creator-left',
    updated_at = now()
WHERE org_id = $1 AND id = $2 AND state = 'active'
)sql"};

// A creator with no binding at all matches NOT EXISTS just as a mere viewer does. Only active keys
// qualify, so a key is returned by the run that suspends it and not again.
inline constexpr Many<SuspendOrphanedKeysRow, std::string> SuspendOrphanedKeys{
    R"sql(-- name: SuspendOrphanedKeys :many
UPDATE api_keys k
SET state = 'suspended',
    suspended_reason = 'creator-left',
    updated_at = now()
WHERE k.org_id = $1
  AND k.state = 'active'
  AND k.survives_creator = false
  AND NOT EXISTS (
    SELECT 1
    FROM role_bindings b
    WHERE b.org_id = k.org_id AND b.user_id = k.created_by AND b.role IN ('owner', 'admin')
  )
RETURNING k.id, k.name, k.kind, k.created_by
)sql"};

// IS DISTINCT FROM also holds when the stored address is null, where a plain inequality would give
// null and skip the row.
inline constexpr Exec<TouchAPIKeyParams> TouchAPIKey{R"sql(-- name: TouchAPIKey :exec
UPDATE api_keys
SET last_used_at = $3::timestamptz,
    last_used_ip = $4::inet,
    updated_at = now()
WHERE org_id = $1
  AND id = $2
  AND (last_used_at IS NULL
       OR last_used_at < $3::timestamptz - interval '1 minute'
       OR last_used_ip IS DISTINCT FROM $4::inet)
)sql"};

// PostgreSQL runs the deletes in WITH to completion though nothing reads them, so one statement
// trims three tables.
inline constexpr Exec<TrimAPIKeyNoticesParams> TrimAPIKeyNotices{
    R"sql(-- name: TrimAPIKeyNotices :exec
WITH old_usage AS (
  DELETE FROM api_key_usage
  WHERE org_id = $1 AND hour < $2::timestamptz - interval '30 days'
), old_flags AS (
  DELETE FROM api_key_flags
  WHERE org_id = $1 AND shown_until <= $2::timestamptz
)
DELETE FROM api_idempotency
WHERE org_id = $1 AND expires_at <= $2::timestamptz
)sql"};

// DO NOTHING leaves an existing flag's shown_until alone, so repeating a notice does not prolong
// it.
inline constexpr ExecRows<APIKeyFlagParams> UpsertAPIKeyFlag{
    R"sql(-- name: UpsertAPIKeyFlag :execrows
INSERT INTO api_key_flags (org_id, key_id, kind, detail, shown_until)
VALUES ($1, $2, $3, $4, now() + interval '30 days')
ON CONFLICT (org_id, key_id, kind, detail) DO NOTHING
)sql"};

}  // namespace korvel::store::db::sql
