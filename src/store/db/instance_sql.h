// The statement texts of store/db/instance.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/instance.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// SQL texts as constants whose wrapper type fixes the call's shape: One, Many, Exec or ExecRows,
// with the row type first where rows come back, then the parameter type. The instance statements
// all work on the single row marked singleton, and its Lock forms are the reads to use before a
// Set in the same transaction. Handles and identity keys are keyed tables, while the last two
// statements are plain lookups.
inline constexpr One<GetInstanceRow> GetInstance{R"sql(-- name: GetInstance :one
SELECT controller_id, urls, controller_kids
FROM instance
WHERE singleton
)sql"};

// controller_id is left out of the SET list, so the first insert fixes it: ctl_one followed by
// ctl_two keeps ctl_one and takes only the new urls and kids.
inline constexpr Exec<UpsertInstanceParams> UpsertInstance{R"sql(-- name: UpsertInstance :exec
INSERT INTO instance (controller_id, urls, controller_kids)
VALUES ($1, $2, $3)
ON CONFLICT (singleton) DO UPDATE
SET urls = EXCLUDED.urls, controller_kids = EXCLUDED.controller_kids
WHERE instance.singleton
)sql"};

inline constexpr One<GetHomeApprovalSourceRow> GetHomeApprovalSource{
    R"sql(-- name: GetHomeApprovalSource :one
SELECT home_approval_source, home_audit_clean
FROM instance
WHERE singleton
)sql"};

// FOR UPDATE holds the row until the transaction ends, so no other writer can change the value
// between this read and a following set. With no instance row there is nothing to lock.
inline constexpr One<GetHomeApprovalSourceRow> LockHomeApprovalSource{
    R"sql(-- name: LockHomeApprovalSource :one
SELECT home_approval_source, home_audit_clean
FROM instance
WHERE singleton
FOR UPDATE
)sql"};

// The affected-row count tells the caller whether an instance row existed: 1 when set, 0 when
// there was none, which is no SQL error.
inline constexpr ExecRows<std::string> SetHomeApprovalSource{
    R"sql(-- name: SetHomeApprovalSource :execrows
UPDATE instance SET home_approval_source = $1, updated_at = now()
WHERE singleton
)sql"};

inline constexpr ExecRows<std::string> SetHomeAuditClean{R"sql(-- name: SetHomeAuditClean :execrows
UPDATE instance SET home_audit_clean = $1, updated_at = now()
WHERE singleton
)sql"};

inline constexpr One<std::string> GetHomeOldClients{R"sql(-- name: GetHomeOldClients :one
SELECT home_old_clients
FROM instance
WHERE singleton
)sql"};

// Locks the same row as LockHomeApprovalSource, so transactions using either one wait for each
// other.
inline constexpr One<std::string> LockHomeOldClients{R"sql(-- name: LockHomeOldClients :one
SELECT home_old_clients
FROM instance
WHERE singleton
FOR UPDATE
)sql"};

inline constexpr ExecRows<std::string> SetHomeOldClients{R"sql(-- name: SetHomeOldClients :execrows
UPDATE instance SET home_old_clients = $1, updated_at = now()
WHERE singleton
)sql"};

inline constexpr Exec<InsertOrgHandleParams> InsertOrgHandle{R"sql(-- name: InsertOrgHandle :exec
INSERT INTO org_handles (org_id, handle)
VALUES ($1, $2)
)sql"};

// A NULL handle never equals $1, so released handles can't be found here.
inline constexpr One<GetOrgHandleRow, std::string> GetOrgHandle{R"sql(-- name: GetOrgHandle :one
SELECT org_id, handle
FROM org_handles
WHERE handle = $1
)sql"};

// Released handles become empty strings and sort first; org_id then gives them a fixed order among
// themselves.
inline constexpr Many<ListOrgHandlesRow> ListOrgHandles{R"sql(-- name: ListOrgHandles :many
SELECT org_id, coalesce(handle, '')::text AS handle
FROM org_handles
ORDER BY coalesce(handle, ''), org_id
)sql"};

inline constexpr One<int64_t> CountOrgHandles{R"sql(-- name: CountOrgHandles :one
SELECT count(*)
FROM org_handles
)sql"};

inline constexpr One<GetIdentityKeyRow, NamedKey> GetIdentityKey{
    R"sql(-- name: GetIdentityKey :one
SELECT kid, alg, pub, status, kind
FROM identity_keys
WHERE kid = $1
)sql"};

// The update sets kid to itself because DO NOTHING would return no row on a conflict. The caller
// thus gets the stored key either way and must compare alg and pub itself. An empty kind is stored
// as NULL.
inline constexpr One<InsertIdentityKeyIfAbsentRow, InsertIdentityKeyIfAbsentParams>
    InsertIdentityKeyIfAbsent{R"sql(-- name: InsertIdentityKeyIfAbsent :one
INSERT INTO identity_keys (kid, alg, pub, kind)
VALUES ($1, $2, $3, NULLIF($4::text, ''))
ON CONFLICT (kid) DO UPDATE SET kid = EXCLUDED.kid
RETURNING kid, alg, pub, status, ctr_hwm, ctr_bitmap
)sql"};

// The lock makes counter updates of one key take turns, yet still admits the key-share locks that
// foreign key checks take.
inline constexpr One<LockIdentityKeyCounterRow, NamedKey> LockIdentityKeyCounter{
    R"sql(-- name: LockIdentityKeyCounter :one
SELECT kid, alg, pub, status, ctr_hwm, ctr_bitmap
FROM identity_keys
WHERE kid = $1
FOR NO KEY UPDATE
)sql"};

// Overwrites both values without comparing them to the stored ones, so compute them from the row
// that LockIdentityKeyCounter returned, in the same transaction.
inline constexpr Exec<SetIdentityKeyCounterParams> SetIdentityKeyCounter{
    R"sql(-- name: SetIdentityKeyCounter :exec
UPDATE identity_keys SET ctr_hwm = $2, ctr_bitmap = $3
WHERE kid = $1
)sql"};

inline constexpr Exec<SetIdentityKeyStatusParams> SetIdentityKeyStatus{
    R"sql(-- name: SetIdentityKeyStatus :exec
UPDATE identity_keys SET status = $2
WHERE kid = $1
)sql"};

// Matches the exact prefix only: a /65 inside a burnt /64 is not reported.
inline constexpr One<bool, IPPrefix> NATPrefixBurnt{R"sql(-- name: NATPrefixBurnt :one
SELECT EXISTS (SELECT 1 FROM nat_prefixes_burnt WHERE prefix = $1)
)sql"};

// Counts statements, not distinct zones, so two orgs naming one zone give 2. A body without
// payload.zone yields NULL and is not counted.
inline constexpr One<int64_t, std::string> RegisteredZone{R"sql(-- name: RegisteredZone :one
SELECT count(*)
FROM registry_statements
WHERE type = 'zone' AND convert_from(body, 'UTF8')::jsonb #>> '{payload,zone}' = $1
)sql"};

}  // namespace korvel::store::db::sql
