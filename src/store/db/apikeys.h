// The API keys query file: an org's service keys (stored by the SHA-256 of the
// token only), their notices and hourly usage, the instance index from key id
// to org, the expiry and the suspension of keys whose creator left. Each
// statement is one constant descriptor, run with Do() of store/db/statement.h;
// nothing else is kept, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "store/db/api_key_state_codec.h"
#include "store/db/models_fed.h"
#include "store/db/params.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct BumpAPIKeyUsageParams {
  std::string org_id;
  std::string key_id;
  Time hour{};  // the start of the whole hour
  std::string route;
  int32_t status = 0;
  IPAddr column6;  // the client
};
BOOST_DESCRIBE_STRUCT(BumpAPIKeyUsageParams, (), (org_id, key_id, hour, route, status, column6))

struct ExpireAPIKeysParams {
  std::string org_id;
  Time column2{};  // now
};
BOOST_DESCRIBE_STRUCT(ExpireAPIKeysParams, (), (org_id, column2))

struct ExpireAPIKeysRow {
  std::string id;
  APIKeyState state{};  // expired or revoked
  bool operator==(const ExpireAPIKeysRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ExpireAPIKeysRow, (), (id, state))

struct GetAPIKeyRow {
  Bytes secret_sha256;
  std::string org_id;
  std::string id;
  std::string name;
  std::vector<std::string> scopes;
  std::vector<IPPrefix> ip_allow;
  std::string kind;
  APIKeyState state{};
  std::string suspended_reason;
  bool survives_creator = false;
  std::string created_by;
  Time expires_at{};
  std::optional<Time> revoke_at;
  std::optional<Time> last_used_at;
  std::optional<IPAddr> last_used_ip;
  std::optional<std::string> successor_id;
  Time created_at{};
  Time updated_at{};
  bool operator==(const GetAPIKeyRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetAPIKeyRow, (),
                      (secret_sha256, org_id, id, name, scopes, ip_allow, kind, state,
                       suspended_reason, survives_creator, created_by, expires_at, revoke_at,
                       last_used_at, last_used_ip, successor_id, created_at, updated_at))

struct HasAPIKeyFlagParams {
  std::string org_id;
  std::string key_id;
  std::string kind;
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(HasAPIKeyFlagParams, (), (org_id, key_id, kind, detail))

struct InsertAPIKeyParams {
  std::string org_id;
  std::string id;
  std::string name;
  Bytes secret_sha256;
  std::vector<std::string> scopes;
  std::vector<IPPrefix> ip_allow;
  std::string kind;
  std::string created_by;
  bool survives_creator = false;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(InsertAPIKeyParams, (),
                      (org_id, id, name, secret_sha256, scopes, ip_allow, kind, created_by,
                       survives_creator, expires_at))

struct ListAPIKeyFlagsParams {
  std::string org_id;
  Time shown_until{};  // now: flags shown until a later time are listed
};
BOOST_DESCRIBE_STRUCT(ListAPIKeyFlagsParams, (), (org_id, shown_until))

// A key without its secret hash.
struct ListAPIKeysRow {
  std::string org_id;
  std::string id;
  std::string name;
  std::vector<std::string> scopes;
  std::vector<IPPrefix> ip_allow;
  std::string kind;
  APIKeyState state{};
  std::string suspended_reason;
  bool survives_creator = false;
  std::string created_by;
  Time expires_at{};
  std::optional<Time> revoke_at;
  std::optional<Time> last_used_at;
  std::optional<IPAddr> last_used_ip;
  std::optional<std::string> successor_id;
  Time created_at{};
  Time updated_at{};
  bool operator==(const ListAPIKeysRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListAPIKeysRow, (),
                      (org_id, id, name, scopes, ip_allow, kind, state, suspended_reason,
                       survives_creator, created_by, expires_at, revoke_at, last_used_at,
                       last_used_ip, successor_id, created_at, updated_at))

struct SuspendOrphanedKeysRow {
  std::string id;
  std::string name;
  std::string kind;
  std::string created_by;
  bool operator==(const SuspendOrphanedKeysRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SuspendOrphanedKeysRow, (), (id, name, kind, created_by))

struct TouchAPIKeyParams {
  std::string org_id;
  std::string id;
  Time column3{};  // the time of use
  IPAddr column4;  // the client
};
BOOST_DESCRIBE_STRUCT(TouchAPIKeyParams, (), (org_id, id, column3, column4))

struct TrimAPIKeyNoticesParams {
  std::string org_id;
  Time column2{};  // now
};
BOOST_DESCRIBE_STRUCT(TrimAPIKeyNoticesParams, (), (org_id, column2))

struct UpsertAPIKeyFlagParams {
  std::string org_id;
  std::string key_id;
  std::string kind;    // "creator-left" or "new-ip"
  std::string detail;  // empty, or the client address in text form
};
BOOST_DESCRIBE_STRUCT(UpsertAPIKeyFlagParams, (), (org_id, key_id, kind, detail))

// The org of a key, outside any org scope; kErrNoRows for an unknown key.
inline constexpr One<std::string, std::string> APIKeyOrg{R"sql(-- name: APIKeyOrg :one
SELECT org_id
FROM api_key_orgs
WHERE id = $1
)sql"};

// One counter and at most 50 distinct addresses per key, hour, route and
// status, however many requests arrive.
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

// A key whose expiry is due expires even when its overlap end is due too.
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

inline constexpr One<bool, HasAPIKeyFlagParams> HasAPIKeyFlag{R"sql(-- name: HasAPIKeyFlag :one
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

inline constexpr ExecRows<OrgAndId> SuspendAPIKey{R"sql(-- name: SuspendAPIKey :execrows
UPDATE api_keys
SET state = 'suspended',
    suspended_reason = 'creator-left',
    updated_at = now()
WHERE org_id = $1 AND id = $2 AND state = 'active'
)sql"};

// Any binding source counts: a creator who still holds Owner or Admin by a
// direct or an identity-provider binding keeps the key active.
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

// Frequent use from one address rewrites the row at most once a minute.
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

// 1 when added, 0 when the same flag exists.
inline constexpr ExecRows<UpsertAPIKeyFlagParams> UpsertAPIKeyFlag{
    R"sql(-- name: UpsertAPIKeyFlag :execrows
INSERT INTO api_key_flags (org_id, key_id, kind, detail, shown_until)
VALUES ($1, $2, $3, $4, now() + interval '30 days')
ON CONFLICT (org_id, key_id, kind, detail) DO NOTHING
)sql"};

}  // namespace korvel::store::db
