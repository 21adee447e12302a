#include "store/db/apikeys.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

constexpr std::string_view kAPIKeyOrg = R"sql(-- name: APIKeyOrg :one
SELECT org_id
FROM api_key_orgs
WHERE id = $1
)sql";

// One counter and at most 50 distinct addresses per key, hour, route and
// status, however many requests arrive.
constexpr std::string_view kBumpAPIKeyUsage = R"sql(-- name: BumpAPIKeyUsage :exec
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
)sql";

constexpr std::string_view kCreatorHoldsAdmin = R"sql(-- name: CreatorHoldsAdmin :one
SELECT EXISTS (
  SELECT 1
  FROM role_bindings
  WHERE org_id = $1 AND user_id = $2 AND role IN ('owner', 'admin')
)
)sql";

// A key whose expiry is due expires even when its overlap end is due too.
constexpr std::string_view kExpireAPIKeys = R"sql(-- name: ExpireAPIKeys :many
UPDATE api_keys
SET state = CASE WHEN expires_at <= $2::timestamptz THEN 'expired' ELSE 'revoked' END,
    suspended_reason = '',
    updated_at = now()
WHERE org_id = $1
  AND state IN ('active', 'suspended')
  AND (expires_at <= $2::timestamptz OR revoke_at <= $2::timestamptz)
RETURNING id, state
)sql";

constexpr std::string_view kGetAPIKey = R"sql(-- name: GetAPIKey :one
SELECT secret_sha256, org_id, id, name, scopes, ip_allow, kind, state, suspended_reason,
       survives_creator, created_by, expires_at, revoke_at, last_used_at, last_used_ip,
       successor_id, created_at, updated_at
FROM api_keys
WHERE org_id = $1 AND id = $2
)sql";

constexpr std::string_view kHasAPIKeyFlag = R"sql(-- name: HasAPIKeyFlag :one
SELECT EXISTS (
  SELECT 1
  FROM api_key_flags
  WHERE org_id = $1 AND key_id = $2 AND kind = $3 AND detail = $4
)
)sql";

constexpr std::string_view kInsertAPIKey = R"sql(-- name: InsertAPIKey :exec
INSERT INTO api_keys
  (org_id, id, name, secret_sha256, scopes, ip_allow, kind, created_by, survives_creator,
   expires_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)
)sql";

constexpr std::string_view kListAPIKeyFlags = R"sql(-- name: ListAPIKeyFlags :many
SELECT org_id, key_id, kind, detail, shown_until, created_at, updated_at
FROM api_key_flags
WHERE org_id = $1 AND shown_until > $2
ORDER BY key_id, created_at
)sql";

constexpr std::string_view kListAPIKeys = R"sql(-- name: ListAPIKeys :many
SELECT org_id, id, name, scopes, ip_allow, kind, state, suspended_reason, survives_creator,
       created_by, expires_at, revoke_at, last_used_at, last_used_ip, successor_id, created_at,
       updated_at
FROM api_keys
WHERE org_id = $1
ORDER BY name, created_at
)sql";

constexpr std::string_view kSuspendAPIKey = R"sql(-- name: SuspendAPIKey :execrows
UPDATE api_keys
SET state = 'suspended',
    suspended_reason = 'creator-left',
    updated_at = now()
WHERE org_id = $1 AND id = $2 AND state = 'active'
)sql";

// Any binding source counts: a creator who still holds Owner or Admin by a
// direct or an identity-provider binding keeps the key active.
constexpr std::string_view kSuspendOrphanedKeys = R"sql(-- name: SuspendOrphanedKeys :many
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
)sql";

// Frequent use from one address rewrites the row at most once a minute.
constexpr std::string_view kTouchAPIKey = R"sql(-- name: TouchAPIKey :exec
UPDATE api_keys
SET last_used_at = $3::timestamptz,
    last_used_ip = $4::inet,
    updated_at = now()
WHERE org_id = $1
  AND id = $2
  AND (last_used_at IS NULL
       OR last_used_at < $3::timestamptz - interval '1 minute'
       OR last_used_ip IS DISTINCT FROM $4::inet)
)sql";

constexpr std::string_view kTrimAPIKeyNotices = R"sql(-- name: TrimAPIKeyNotices :exec
WITH old_usage AS (
  DELETE FROM api_key_usage
  WHERE org_id = $1 AND hour < $2::timestamptz - interval '30 days'
), old_flags AS (
  DELETE FROM api_key_flags
  WHERE org_id = $1 AND shown_until <= $2::timestamptz
)
DELETE FROM api_idempotency
WHERE org_id = $1 AND expires_at <= $2::timestamptz
)sql";

constexpr std::string_view kUpsertAPIKeyFlag = R"sql(-- name: UpsertAPIKeyFlag :execrows
INSERT INTO api_key_flags (org_id, key_id, kind, detail, shown_until)
VALUES ($1, $2, $3, $4, now() + interval '30 days')
ON CONFLICT (org_id, key_id, kind, detail) DO NOTHING
)sql";

}  // namespace

Result<std::string> ApikeysQueries::APIKeyOrg(const Context& ctx, const std::string& id) {
  return QueryOne<std::string>(ctx, db(), kAPIKeyOrg, Args(id));
}
Status ApikeysQueries::BumpAPIKeyUsage(const Context& ctx, const BumpAPIKeyUsageParams& arg) {
  return ExecOnly(ctx, db(), kBumpAPIKeyUsage, ParamsOf(arg));
}
Result<bool> ApikeysQueries::CreatorHoldsAdmin(const Context& ctx,
                                               const CreatorHoldsAdminParams& arg) {
  return QueryOne<bool>(ctx, db(), kCreatorHoldsAdmin, ParamsOf(arg));
}
Result<std::vector<ExpireAPIKeysRow>> ApikeysQueries::ExpireAPIKeys(
    const Context& ctx, const ExpireAPIKeysParams& arg) {
  return QueryMany<ExpireAPIKeysRow>(ctx, db(), kExpireAPIKeys, ParamsOf(arg));
}
Result<GetAPIKeyRow> ApikeysQueries::GetAPIKey(const Context& ctx, const GetAPIKeyParams& arg) {
  return QueryOne<GetAPIKeyRow>(ctx, db(), kGetAPIKey, ParamsOf(arg));
}
Result<bool> ApikeysQueries::HasAPIKeyFlag(const Context& ctx, const HasAPIKeyFlagParams& arg) {
  return QueryOne<bool>(ctx, db(), kHasAPIKeyFlag, ParamsOf(arg));
}
Status ApikeysQueries::InsertAPIKey(const Context& ctx, const InsertAPIKeyParams& arg) {
  return ExecOnly(ctx, db(), kInsertAPIKey, ParamsOf(arg));
}
Result<std::vector<ApiKeyFlag>> ApikeysQueries::ListAPIKeyFlags(const Context& ctx,
                                                                const ListAPIKeyFlagsParams& arg) {
  return QueryMany<ApiKeyFlag>(ctx, db(), kListAPIKeyFlags, ParamsOf(arg));
}
Result<std::vector<ListAPIKeysRow>> ApikeysQueries::ListAPIKeys(const Context& ctx,
                                                                const std::string& org_id) {
  return QueryMany<ListAPIKeysRow>(ctx, db(), kListAPIKeys, Args(org_id));
}
Result<int64_t> ApikeysQueries::SuspendAPIKey(const Context& ctx, const SuspendAPIKeyParams& arg) {
  return ExecRows(ctx, db(), kSuspendAPIKey, ParamsOf(arg));
}
Result<std::vector<SuspendOrphanedKeysRow>> ApikeysQueries::SuspendOrphanedKeys(
    const Context& ctx, const std::string& org_id) {
  return QueryMany<SuspendOrphanedKeysRow>(ctx, db(), kSuspendOrphanedKeys, Args(org_id));
}
Status ApikeysQueries::TouchAPIKey(const Context& ctx, const TouchAPIKeyParams& arg) {
  return ExecOnly(ctx, db(), kTouchAPIKey, ParamsOf(arg));
}
Status ApikeysQueries::TrimAPIKeyNotices(const Context& ctx, const TrimAPIKeyNoticesParams& arg) {
  return ExecOnly(ctx, db(), kTrimAPIKeyNotices, ParamsOf(arg));
}
Result<int64_t> ApikeysQueries::UpsertAPIKeyFlag(const Context& ctx,
                                                 const UpsertAPIKeyFlagParams& arg) {
  return ExecRows(ctx, db(), kUpsertAPIKeyFlag, ParamsOf(arg));
}

const std::vector<NamedStatement>& ApikeysQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"APIKeyOrg", kAPIKeyOrg},
      {"BumpAPIKeyUsage", kBumpAPIKeyUsage},
      {"CreatorHoldsAdmin", kCreatorHoldsAdmin},
      {"ExpireAPIKeys", kExpireAPIKeys},
      {"GetAPIKey", kGetAPIKey},
      {"HasAPIKeyFlag", kHasAPIKeyFlag},
      {"InsertAPIKey", kInsertAPIKey},
      {"ListAPIKeyFlags", kListAPIKeyFlags},
      {"ListAPIKeys", kListAPIKeys},
      {"SuspendAPIKey", kSuspendAPIKey},
      {"SuspendOrphanedKeys", kSuspendOrphanedKeys},
      {"TouchAPIKey", kTouchAPIKey},
      {"TrimAPIKeyNotices", kTrimAPIKeyNotices},
      {"UpsertAPIKeyFlag", kUpsertAPIKeyFlag},
  };
  return all;
}

}  // namespace korvel::store::db
