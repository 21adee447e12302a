// The typed functions of store/db/instance.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/instance.h"

#include "store/db/instance_sql.h"

namespace korvel::store::db {

// Runs the instance-wide statements by passing the context, the executor and any arguments to Do
// with the matching text, and returns its result unchanged. Nothing is cached between calls, so a
// read followed by a write is only as consistent as the transaction the caller runs both in.
Result<GetInstanceRow> GetInstance(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::GetInstance);
}

Status UpsertInstance(const Context& ctx, DBTX& db, const UpsertInstanceParams& args) {
  return Do(ctx, db, sql::UpsertInstance, args);
}

Result<GetHomeApprovalSourceRow> GetHomeApprovalSource(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::GetHomeApprovalSource);
}

// Fills the same row type as the plain read. Call it before SetHomeApprovalSource or
// SetHomeAuditClean in one transaction, as the lock ends with that transaction.
Result<GetHomeApprovalSourceRow> LockHomeApprovalSource(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::LockHomeApprovalSource);
}

Result<int64_t> SetHomeApprovalSource(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SetHomeApprovalSource, args);
}

Result<int64_t> SetHomeAuditClean(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SetHomeAuditClean, args);
}

Result<std::string> GetHomeOldClients(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::GetHomeOldClients);
}

Result<std::string> LockHomeOldClients(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::LockHomeOldClients);
}

Result<int64_t> SetHomeOldClients(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SetHomeOldClients, args);
}

Status InsertOrgHandle(const Context& ctx, DBTX& db, const InsertOrgHandleParams& args) {
  return Do(ctx, db, sql::InsertOrgHandle, args);
}

Result<GetOrgHandleRow> GetOrgHandle(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetOrgHandle, args);
}

// Released handles are listed too, with an empty handle, although GetOrgHandle can never find
// them.
Result<std::vector<ListOrgHandlesRow>> ListOrgHandles(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::ListOrgHandles);
}

Result<int64_t> CountOrgHandles(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::CountOrgHandles);
}

Result<GetIdentityKeyRow> GetIdentityKey(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetIdentityKey, args);
}

// A kid that exists comes back as stored, not as passed in, so the caller must compare alg and pub
// to notice that it belongs to a different key.
Result<InsertIdentityKeyIfAbsentRow> InsertIdentityKeyIfAbsent(
    const Context& ctx, DBTX& db, const InsertIdentityKeyIfAbsentParams& args) {
  return Do(ctx, db, sql::InsertIdentityKeyIfAbsent, args);
}

// Read the counter here, then store the new one with SetIdentityKeyCounter in the same
// transaction; otherwise two requests could both start from the same old state.
Result<LockIdentityKeyCounterRow> LockIdentityKeyCounter(const Context& ctx, DBTX& db,
                                                         const std::string& args) {
  return Do(ctx, db, sql::LockIdentityKeyCounter, args);
}

// Takes both counter fields, so a caller changing one passes the other as it was read.
Status SetIdentityKeyCounter(const Context& ctx, DBTX& db,
                             const SetIdentityKeyCounterParams& args) {
  return Do(ctx, db, sql::SetIdentityKeyCounter, args);
}

Status SetIdentityKeyStatus(const Context& ctx, DBTX& db, const SetIdentityKeyStatusParams& args) {
  return Do(ctx, db, sql::SetIdentityKeyStatus, args);
}

Result<bool> NATPrefixBurnt(const Context& ctx, DBTX& db, const IPPrefix& args) {
  return Do(ctx, db, sql::NATPrefixBurnt, args);
}

Result<int64_t> RegisteredZone(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::RegisteredZone, args);
}

}  // namespace korvel::store::db
