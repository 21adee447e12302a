#include "store/db/instance.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- the instance row -----------------------------------------------------------

constexpr std::string_view kGetInstance = R"sql(-- name: GetInstance :one
SELECT controller_id, urls, controller_kids
FROM instance
WHERE singleton
)sql";

// An existing instance keeps its controller id.
constexpr std::string_view kUpsertInstance = R"sql(-- name: UpsertInstance :exec
INSERT INTO instance (controller_id, urls, controller_kids)
VALUES ($1, $2, $3)
ON CONFLICT (singleton) DO UPDATE
SET urls = EXCLUDED.urls, controller_kids = EXCLUDED.controller_kids
WHERE instance.singleton
)sql";

constexpr std::string_view kGetHomeApprovalSource = R"sql(-- name: GetHomeApprovalSource :one
SELECT home_approval_source, home_audit_clean
FROM instance
WHERE singleton
)sql";

constexpr std::string_view kSetHomeApprovalSource = R"sql(-- name: SetHomeApprovalSource :execrows
UPDATE instance SET home_approval_source = $1, updated_at = now()
WHERE singleton
)sql";

constexpr std::string_view kSetHomeAuditClean = R"sql(-- name: SetHomeAuditClean :execrows
UPDATE instance SET home_audit_clean = $1, updated_at = now()
WHERE singleton
)sql";

constexpr std::string_view kGetHomeOldClients = R"sql(-- name: GetHomeOldClients :one
SELECT home_old_clients
FROM instance
WHERE singleton
)sql";

constexpr std::string_view kSetHomeOldClients = R"sql(-- name: SetHomeOldClients :execrows
UPDATE instance SET home_old_clients = $1, updated_at = now()
WHERE singleton
)sql";

// --- the org handle directory -----------------------------------------------------

constexpr std::string_view kInsertOrgHandle = R"sql(-- name: InsertOrgHandle :exec
INSERT INTO org_handles (org_id, handle)
VALUES ($1, $2)
)sql";

// A released handle is NULL and never equals the argument.
constexpr std::string_view kGetOrgHandle = R"sql(-- name: GetOrgHandle :one
SELECT org_id, handle
FROM org_handles
WHERE handle = $1
)sql";

constexpr std::string_view kListOrgHandles = R"sql(-- name: ListOrgHandles :many
SELECT org_id, coalesce(handle, '')::text AS handle
FROM org_handles
ORDER BY coalesce(handle, ''), org_id
)sql";

constexpr std::string_view kCountOrgHandles = R"sql(-- name: CountOrgHandles :one
SELECT count(*)
FROM org_handles
)sql";

// --- identity keys ----------------------------------------------------------------

constexpr std::string_view kGetIdentityKey = R"sql(-- name: GetIdentityKey :one
SELECT kid, alg, pub, status, kind
FROM identity_keys
WHERE kid = $1
)sql";

// The no-op update makes the statement return the stored row, and lock it,
// when the key exists; the stored kind, status and counter are kept.
constexpr std::string_view kInsertIdentityKeyIfAbsent =
    R"sql(-- name: InsertIdentityKeyIfAbsent :one
INSERT INTO identity_keys (kid, alg, pub, kind)
VALUES ($1, $2, $3, NULLIF($4::text, ''))
ON CONFLICT (kid) DO UPDATE SET kid = EXCLUDED.kid
RETURNING kid, alg, pub, status, ctr_hwm, ctr_bitmap
)sql";

// FOR NO KEY UPDATE: other writers wait, rows referencing the key do not.
constexpr std::string_view kLockIdentityKeyCounter = R"sql(-- name: LockIdentityKeyCounter :one
SELECT kid, alg, pub, status, ctr_hwm, ctr_bitmap
FROM identity_keys
WHERE kid = $1
FOR NO KEY UPDATE
)sql";

constexpr std::string_view kSetIdentityKeyCounter = R"sql(-- name: SetIdentityKeyCounter :exec
UPDATE identity_keys SET ctr_hwm = $2, ctr_bitmap = $3
WHERE kid = $1
)sql";

constexpr std::string_view kSetIdentityKeyStatus = R"sql(-- name: SetIdentityKeyStatus :exec
UPDATE identity_keys SET status = $2
WHERE kid = $1
)sql";

// --- other instance lookups -------------------------------------------------------

constexpr std::string_view kNATPrefixBurnt = R"sql(-- name: NATPrefixBurnt :one
SELECT EXISTS (SELECT 1 FROM nat_prefixes_burnt WHERE prefix = $1)
)sql";

constexpr std::string_view kRegisteredZone = R"sql(-- name: RegisteredZone :one
SELECT count(*)
FROM registry_statements
WHERE type = 'zone' AND convert_from(body, 'UTF8')::jsonb #>> '{payload,zone}' = $1
)sql";

}  // namespace

Result<GetInstanceRow> InstanceQueries::GetInstance(const Context& ctx) {
  return QueryOne<GetInstanceRow>(ctx, db(), kGetInstance);
}
Status InstanceQueries::UpsertInstance(const Context& ctx, const UpsertInstanceParams& arg) {
  return ExecOnly(ctx, db(), kUpsertInstance, ParamsOf(arg));
}
Result<GetHomeApprovalSourceRow> InstanceQueries::GetHomeApprovalSource(const Context& ctx) {
  return QueryOne<GetHomeApprovalSourceRow>(ctx, db(), kGetHomeApprovalSource);
}
Result<int64_t> InstanceQueries::SetHomeApprovalSource(const Context& ctx,
                                                       const std::string& home_approval_source) {
  return ExecRows(ctx, db(), kSetHomeApprovalSource, Args(home_approval_source));
}
Result<int64_t> InstanceQueries::SetHomeAuditClean(const Context& ctx,
                                                   const std::string& home_audit_clean) {
  return ExecRows(ctx, db(), kSetHomeAuditClean, Args(home_audit_clean));
}
Result<std::string> InstanceQueries::GetHomeOldClients(const Context& ctx) {
  return QueryOne<std::string>(ctx, db(), kGetHomeOldClients);
}
Result<int64_t> InstanceQueries::SetHomeOldClients(const Context& ctx,
                                                   const std::string& home_old_clients) {
  return ExecRows(ctx, db(), kSetHomeOldClients, Args(home_old_clients));
}

Status InstanceQueries::InsertOrgHandle(const Context& ctx, const InsertOrgHandleParams& arg) {
  return ExecOnly(ctx, db(), kInsertOrgHandle, ParamsOf(arg));
}
Result<GetOrgHandleRow> InstanceQueries::GetOrgHandle(const Context& ctx,
                                                      const std::string& handle) {
  return QueryOne<GetOrgHandleRow>(ctx, db(), kGetOrgHandle, Args(handle));
}
Result<std::vector<ListOrgHandlesRow>> InstanceQueries::ListOrgHandles(const Context& ctx) {
  return QueryMany<ListOrgHandlesRow>(ctx, db(), kListOrgHandles);
}
Result<int64_t> InstanceQueries::CountOrgHandles(const Context& ctx) {
  return QueryOne<int64_t>(ctx, db(), kCountOrgHandles);
}

Result<GetIdentityKeyRow> InstanceQueries::GetIdentityKey(const Context& ctx,
                                                          const std::string& kid) {
  return QueryOne<GetIdentityKeyRow>(ctx, db(), kGetIdentityKey, Args(kid));
}
Result<InsertIdentityKeyIfAbsentRow> InstanceQueries::InsertIdentityKeyIfAbsent(
    const Context& ctx, const InsertIdentityKeyIfAbsentParams& arg) {
  return QueryOne<InsertIdentityKeyIfAbsentRow>(ctx, db(), kInsertIdentityKeyIfAbsent,
                                                ParamsOf(arg));
}
Result<LockIdentityKeyCounterRow> InstanceQueries::LockIdentityKeyCounter(const Context& ctx,
                                                                          const std::string& kid) {
  return QueryOne<LockIdentityKeyCounterRow>(ctx, db(), kLockIdentityKeyCounter, Args(kid));
}
Status InstanceQueries::SetIdentityKeyCounter(const Context& ctx,
                                              const SetIdentityKeyCounterParams& arg) {
  return ExecOnly(ctx, db(), kSetIdentityKeyCounter, ParamsOf(arg));
}
Status InstanceQueries::SetIdentityKeyStatus(const Context& ctx,
                                             const SetIdentityKeyStatusParams& arg) {
  return ExecOnly(ctx, db(), kSetIdentityKeyStatus, ParamsOf(arg));
}

Result<bool> InstanceQueries::NATPrefixBurnt(const Context& ctx, const IPPrefix& prefix) {
  return QueryOne<bool>(ctx, db(), kNATPrefixBurnt, Args(prefix));
}
Result<int64_t> InstanceQueries::RegisteredZone(const Context& ctx, const std::string& zone) {
  return QueryOne<int64_t>(ctx, db(), kRegisteredZone, Args(zone));
}

const std::vector<NamedStatement>& InstanceQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"GetInstance", kGetInstance},
      {"UpsertInstance", kUpsertInstance},
      {"GetHomeApprovalSource", kGetHomeApprovalSource},
      {"SetHomeApprovalSource", kSetHomeApprovalSource},
      {"SetHomeAuditClean", kSetHomeAuditClean},
      {"GetHomeOldClients", kGetHomeOldClients},
      {"SetHomeOldClients", kSetHomeOldClients},
      {"InsertOrgHandle", kInsertOrgHandle},
      {"GetOrgHandle", kGetOrgHandle},
      {"ListOrgHandles", kListOrgHandles},
      {"CountOrgHandles", kCountOrgHandles},
      {"GetIdentityKey", kGetIdentityKey},
      {"InsertIdentityKeyIfAbsent", kInsertIdentityKeyIfAbsent},
      {"LockIdentityKeyCounter", kLockIdentityKeyCounter},
      {"SetIdentityKeyCounter", kSetIdentityKeyCounter},
      {"SetIdentityKeyStatus", kSetIdentityKeyStatus},
      {"NATPrefixBurnt", kNATPrefixBurnt},
      {"RegisteredZone", kRegisteredZone},
  };
  return all;
}

}  // namespace korvel::store::db
