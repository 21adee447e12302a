// The instance query file: the single instance row, the org handle
// directory, the identity keys with their replay counters, the burnt NAT
// prefixes and one lookup in the registry's statements. These tables carry
// no row security, so the methods work in any transaction the role's grants
// allow. Each method runs one fixed statement on the executor; no state
// besides it, so thread-safety is the executor's.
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
#include "store/db/query_base.h"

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
  std::string status;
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
  std::string status;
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

class InstanceQueries : protected virtual QueryBase {
 public:
  // The instance row.
  Result<GetInstanceRow> GetInstance(const Context& ctx);
  Status UpsertInstance(const Context& ctx, const UpsertInstanceParams& arg);
  Result<GetHomeApprovalSourceRow> GetHomeApprovalSource(const Context& ctx);
  Result<int64_t> SetHomeApprovalSource(const Context& ctx,
                                        const std::string& home_approval_source);
  Result<int64_t> SetHomeAuditClean(const Context& ctx, const std::string& home_audit_clean);
  Result<std::string> GetHomeOldClients(const Context& ctx);
  Result<int64_t> SetHomeOldClients(const Context& ctx, const std::string& home_old_clients);

  // The org handle directory.
  Status InsertOrgHandle(const Context& ctx, const InsertOrgHandleParams& arg);
  Result<GetOrgHandleRow> GetOrgHandle(const Context& ctx, const std::string& handle);
  Result<std::vector<ListOrgHandlesRow>> ListOrgHandles(const Context& ctx);
  Result<int64_t> CountOrgHandles(const Context& ctx);

  // Identity keys.
  Result<GetIdentityKeyRow> GetIdentityKey(const Context& ctx, const std::string& kid);
  Result<InsertIdentityKeyIfAbsentRow> InsertIdentityKeyIfAbsent(
      const Context& ctx, const InsertIdentityKeyIfAbsentParams& arg);
  Result<LockIdentityKeyCounterRow> LockIdentityKeyCounter(const Context& ctx,
                                                           const std::string& kid);
  Status SetIdentityKeyCounter(const Context& ctx, const SetIdentityKeyCounterParams& arg);
  Status SetIdentityKeyStatus(const Context& ctx, const SetIdentityKeyStatusParams& arg);

  // Other instance lookups.
  Result<bool> NATPrefixBurnt(const Context& ctx, const IPPrefix& prefix);
  Result<int64_t> RegisteredZone(const Context& ctx, const std::string& zone);

  // Every statement of this file, for the PREPARE check.
  static const std::vector<NamedStatement>& Statements();
};

}  // namespace korvel::store::db
