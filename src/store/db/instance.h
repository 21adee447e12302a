// The instance query file: the single instance row, the org handle directory,
// the identity keys with their replay counters, the burnt NAT prefixes and one
// lookup in the registry's statements. These tables carry no row security, so
// the methods work in any transaction the role's grants allow. Each statement
// is one typed function, written at build time from its text in
// store/db/instance_sql.h; nothing else is kept, so thread-safety is the
// executor's.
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
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"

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

// The directory's org_id is an org as named in these three: an org import
// writes its row under the bundle's own text, of an org id's form or not, and
// gives it back under that text, and a reader meanwhile answers that one org
// with the store's refusal rather than failing its whole read.
struct GetOrgHandleRow {
  NamedOrg org_id;
  std::string handle;
  bool operator==(const GetOrgHandleRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetOrgHandleRow, (), (org_id, handle))

// handle: empty for a released handle.
struct ListOrgHandlesRow {
  NamedOrg org_id;
  std::string handle;
  bool operator==(const ListOrgHandlesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListOrgHandlesRow, (), (org_id, handle))

struct InsertOrgHandleParams {
  NamedOrg org_id;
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
Result<GetInstanceRow> GetInstance(const Context& ctx, DBTX& db);

// An existing instance keeps its controller id.
Status UpsertInstance(const Context& ctx, DBTX& db, const UpsertInstanceParams& args);

Result<GetHomeApprovalSourceRow> GetHomeApprovalSource(const Context& ctx, DBTX& db);

// The same, locking the row until the transaction ends: the switches apply
// one after the other.
Result<GetHomeApprovalSourceRow> LockHomeApprovalSource(const Context& ctx, DBTX& db);

Result<int64_t> SetHomeApprovalSource(const Context& ctx, DBTX& db, const std::string& args);

Result<int64_t> SetHomeAuditClean(const Context& ctx, DBTX& db, const std::string& args);

Result<std::string> GetHomeOldClients(const Context& ctx, DBTX& db);

Result<std::string> LockHomeOldClients(const Context& ctx, DBTX& db);

Result<int64_t> SetHomeOldClients(const Context& ctx, DBTX& db, const std::string& args);

// The org handle directory.
Status InsertOrgHandle(const Context& ctx, DBTX& db, const InsertOrgHandleParams& args);

// A released handle is NULL and never equals the argument.
Result<GetOrgHandleRow> GetOrgHandle(const Context& ctx, DBTX& db, const std::string& args);

Result<std::vector<ListOrgHandlesRow>> ListOrgHandles(const Context& ctx, DBTX& db);

Result<int64_t> CountOrgHandles(const Context& ctx, DBTX& db);

// Identity keys.
Result<GetIdentityKeyRow> GetIdentityKey(const Context& ctx, DBTX& db, const NamedKey& args);

// The no-op update makes the statement return the stored row, and lock it,
// when the key exists; the stored kind, status and counter are kept.
Result<InsertIdentityKeyIfAbsentRow> InsertIdentityKeyIfAbsent(
    const Context& ctx, DBTX& db, const InsertIdentityKeyIfAbsentParams& args);

// FOR NO KEY UPDATE: other writers wait, rows referencing the key do not.
Result<LockIdentityKeyCounterRow> LockIdentityKeyCounter(const Context& ctx, DBTX& db,
                                                         const NamedKey& args);

Status SetIdentityKeyCounter(const Context& ctx, DBTX& db, const SetIdentityKeyCounterParams& args);

Status SetIdentityKeyStatus(const Context& ctx, DBTX& db, const SetIdentityKeyStatusParams& args);

// Other instance lookups.
Result<bool> NATPrefixBurnt(const Context& ctx, DBTX& db, const IPPrefix& args);

Result<int64_t> RegisteredZone(const Context& ctx, DBTX& db, const std::string& args);

}  // namespace korvel::store::db

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::GetIdentityKeyRow>);
