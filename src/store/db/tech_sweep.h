// Over-limit tech mint approvals and the sole-Admin count: locking one device's
// and person's pending over-limit approvals, expiring one, filing one that
// yields to the unique index approvals_one_open_overlimit, reading the one
// pending id, and counting the org's Admins and Owners and the trust rules that
// grant Admin. Each statement is one typed function, written at build time from
// its text in tech_sweep_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

namespace korvel::store::db {

struct LockOverLimitRow {
  std::string id;
  int64_t lifetime_s = 0;
  std::optional<Time> expires_at;
  bool operator==(const LockOverLimitRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(LockOverLimitRow, (), (id, lifetime_s, expires_at))

struct InsertOverLimitParams {
  std::string id;
  OrgID org_id;
  json::RawJson subject;
  std::string requested_by;
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(InsertOverLimitParams, (), (id, org_id, subject, requested_by, expires_at))

struct AdminPeopleRow {
  int64_t people = 0;
  std::string first;  // the smallest user id; empty when none
  bool operator==(const AdminPeopleRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(AdminPeopleRow, (), (people, first))

// Newest first; the rows stay locked for the rest of the transaction, so
// two mints of one device and person file in turn.
Result<std::vector<LockOverLimitRow>> LockOverLimit(const Context& ctx, DBTX& db,
                                                    const OrgKidAndUser& args);

Status ExpireOverLimit(const Context& ctx, DBTX& db, const OrgAndId& args);

// Only the one-pending index yields (no row); any other conflict fails.
Result<int64_t> InsertOverLimit(const Context& ctx, DBTX& db, const InsertOverLimitParams& args);

Result<std::string> PendingOverLimitID(const Context& ctx, DBTX& db, const OrgKidAndUser& args);

Result<AdminPeopleRow> CountAdminPeople(const Context& ctx, DBTX& db,
                                        const EmptyIfNone<OrgID>& args);

Result<int64_t> CountAdminTrustRules(const Context& ctx, DBTX& db, const EmptyIfNone<OrgID>& args);

}  // namespace korvel::store::db
