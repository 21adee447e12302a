// The instance query file: the single instance row, the org handle directory,
// the identity keys with their replay counters, the burnt NAT prefixes and one
// lookup in the registry's statements. These tables carry no row security, so
// the methods work in any transaction the role's grants allow. Each statement
// is one constant descriptor, run with Do() of store/db/statement.h; nothing
// else is kept, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/identity_key_state.h"
#include "base/ip.h"
#include "base/json.h"
#include "store/db/enum_text_codec.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct GetInstanceRow {
  std::string controller_id;
  std::vector<std::string> urls;
  std::vector<std::string> controller_kids;
  bool operator==(const GetInstanceRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetInstanceRow, (), (controller_id, urls, controller_kids))

struct UpsertInstanceParams {
  std::string controller_id;
  std::vector<std::string> urls;
  std::vector<std::string> controller_kids;
};
BOOST_DESCRIBE_STRUCT(UpsertInstanceParams, (), (controller_id, urls, controller_kids))

struct GetHomeApprovalSourceRow {
  std::string home_approval_source;
  std::string home_audit_clean;
  bool operator==(const GetHomeApprovalSourceRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetHomeApprovalSourceRow, (), (home_approval_source, home_audit_clean))

struct GetOrgHandleRow {
  std::string org_id;
  std::string handle;
  bool operator==(const GetOrgHandleRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetOrgHandleRow, (), (org_id, handle))

// handle: empty for a released handle.
struct ListOrgHandlesRow {
  std::string org_id;
  std::string handle;
  bool operator==(const ListOrgHandlesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListOrgHandlesRow, (), (org_id, handle))

struct InsertOrgHandleParams {
  std::string org_id;
  std::string handle;
};
BOOST_DESCRIBE_STRUCT(InsertOrgHandleParams, (), (org_id, handle))

struct GetIdentityKeyRow {
  std::string kid;
  std::string alg;
  Bytes pub;
  IdentityKeyStatus status{};
  std::optional<std::string> kind;
  bool operator==(const GetIdentityKeyRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetIdentityKeyRow, (), (kid, alg, pub, status, kind))

// kind: "" stores NULL.
struct InsertIdentityKeyIfAbsentParams {
  std::string kid;
  std::string alg;
  Bytes pub;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(InsertIdentityKeyIfAbsentParams, (), (kid, alg, pub, kind))

struct InsertIdentityKeyIfAbsentRow {
  std::string kid;
  std::string alg;
  Bytes pub;
  std::string status;
  int64_t ctr_hwm = 0;
  int64_t ctr_bitmap = 0;
  bool operator==(const InsertIdentityKeyIfAbsentRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(InsertIdentityKeyIfAbsentRow, (),
                      (kid, alg, pub, status, ctr_hwm, ctr_bitmap))

struct LockIdentityKeyCounterRow {
  std::string kid;
  std::string alg;
  Bytes pub;
  IdentityKeyStatus status{};
  int64_t ctr_hwm = 0;
  int64_t ctr_bitmap = 0;
  bool operator==(const LockIdentityKeyCounterRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(LockIdentityKeyCounterRow, (), (kid, alg, pub, status, ctr_hwm, ctr_bitmap))

struct SetIdentityKeyCounterParams {
  std::string kid;
  int64_t ctr_hwm = 0;
  int64_t ctr_bitmap = 0;
};
BOOST_DESCRIBE_STRUCT(SetIdentityKeyCounterParams, (), (kid, ctr_hwm, ctr_bitmap))

struct SetIdentityKeyStatusParams {
  std::string kid;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(SetIdentityKeyStatusParams, (), (kid, status))

// The instance row.
inline constexpr One<GetInstanceRow> GetInstance{R"sql(-- name: GetInstance :one
SELECT controller_id, urls, controller_kids
FROM instance
WHERE singleton
)sql"};

// An existing instance keeps its controller id.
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

// The same, locking the row until the transaction ends: the switches apply
// one after the other.
inline constexpr One<GetHomeApprovalSourceRow> LockHomeApprovalSource{
    R"sql(-- name: LockHomeApprovalSource :one
SELECT home_approval_source, home_audit_clean
FROM instance
WHERE singleton
FOR UPDATE
)sql"};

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

// The org handle directory.
inline constexpr Exec<InsertOrgHandleParams> InsertOrgHandle{R"sql(-- name: InsertOrgHandle :exec
INSERT INTO org_handles (org_id, handle)
VALUES ($1, $2)
)sql"};

// A released handle is NULL and never equals the argument.
inline constexpr One<GetOrgHandleRow, std::string> GetOrgHandle{R"sql(-- name: GetOrgHandle :one
SELECT org_id, handle
FROM org_handles
WHERE handle = $1
)sql"};

inline constexpr Many<ListOrgHandlesRow> ListOrgHandles{R"sql(-- name: ListOrgHandles :many
SELECT org_id, coalesce(handle, '')::text AS handle
FROM org_handles
ORDER BY coalesce(handle, ''), org_id
)sql"};

inline constexpr One<int64_t> CountOrgHandles{R"sql(-- name: CountOrgHandles :one
SELECT count(*)
FROM org_handles
)sql"};

// Identity keys.
inline constexpr One<GetIdentityKeyRow, std::string> GetIdentityKey{
    R"sql(-- name: GetIdentityKey :one
SELECT kid, alg, pub, status, kind
FROM identity_keys
WHERE kid = $1
)sql"};

// The no-op update makes the statement return the stored row, and lock it,
// when the key exists; the stored kind, status and counter are kept.
inline constexpr One<InsertIdentityKeyIfAbsentRow, InsertIdentityKeyIfAbsentParams>
    InsertIdentityKeyIfAbsent{R"sql(-- name: InsertIdentityKeyIfAbsent :one
INSERT INTO identity_keys (kid, alg, pub, kind)
VALUES ($1, $2, $3, NULLIF($4::text, ''))
ON CONFLICT (kid) DO UPDATE SET kid = EXCLUDED.kid
RETURNING kid, alg, pub, status, ctr_hwm, ctr_bitmap
)sql"};

// FOR NO KEY UPDATE: other writers wait, rows referencing the key do not.
inline constexpr One<LockIdentityKeyCounterRow, std::string> LockIdentityKeyCounter{
    R"sql(-- name: LockIdentityKeyCounter :one
SELECT kid, alg, pub, status, ctr_hwm, ctr_bitmap
FROM identity_keys
WHERE kid = $1
FOR NO KEY UPDATE
)sql"};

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

// Other instance lookups.
inline constexpr One<bool, IPPrefix> NATPrefixBurnt{R"sql(-- name: NATPrefixBurnt :one
SELECT EXISTS (SELECT 1 FROM nat_prefixes_burnt WHERE prefix = $1)
)sql"};

inline constexpr One<int64_t, std::string> RegisteredZone{R"sql(-- name: RegisteredZone :one
SELECT count(*)
FROM registry_statements
WHERE type = 'zone' AND convert_from(body, 'UTF8')::jsonb #>> '{payload,zone}' = $1
)sql"};

}  // namespace korvel::store::db

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
extern template std::string korvel::json::Marshal(
    std::vector<korvel::store::db::GetIdentityKeyRow> const&);
