// The core's queries of an abandon, of the handle-release job and of a pending
// org's activation: the Owner-binding lock, the first-Owner window and the uses
// that make an org "used" (both judged by the database), the abandon's deletion
// row and tombstone, and the due time of a held handle. Each statement is one
// typed function, written at build time from its text in abandon_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/org_status.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct FirstOwnerWindowRow {
  Time ends{};
  bool open = false;
  bool operator==(const FirstOwnerWindowRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(FirstOwnerWindowRow, (), (ends, open))

// What has been done in an org that would make its abandon lose something.
struct OrgUsesRow {
  int64_t owner_credentials = 0;
  bool other_roles = false;
  bool other_invites = false;
  bool admin_devices = false;
  bool tech_devices = false;
  bool devices = false;
  bool archived_devices = false;
  bool certs = false;
  bool join_codes = false;
  bool reservations = false;
  bool emergency_keys = false;
  bool grants = false;
  bool v0_rows = false;
  bool tls_bundles = false;
  bool operator==(const OrgUsesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(OrgUsesRow, (),
                      (owner_credentials, other_roles, other_invites, admin_devices, tech_devices,
                       devices, archived_devices, certs, join_codes, reservations, emergency_keys,
                       grants, v0_rows, tls_bundles))

struct InsertAbandonDeletionParams {
  std::string id;
  OrgID org_id;
  std::string reason;
  std::string ticket;
  std::string started_by;
  OrgStatus prev_status{};
  Time at{};
  json::RawJson counts;
};
BOOST_DESCRIBE_STRUCT(InsertAbandonDeletionParams, (),
                      (id, org_id, reason, ticket, started_by, prev_status, at, counts))

struct CloseDeletionParams {
  std::string id;
  json::RawJson counts;
};
BOOST_DESCRIBE_STRUCT(CloseDeletionParams, (), (id, counts))

struct SetHandleReleaseAfterParams {
  std::string id;
  Time after{};
};
BOOST_DESCRIBE_STRUCT(SetHandleReleaseAfterParams, (), (id, after))

// Serialises Owner binding, a pending org's activation and its abandon.
Result<bool> LockOwnerBind(const Context& ctx, DBTX& db, const OrgID& args);

// The first-Owner window's end, 1200 s after the org's creation, and
// whether it lies after the database's now.
Result<FirstOwnerWindowRow> GetFirstOwnerWindow(const Context& ctx, DBTX& db, const OrgID& args);

// The org's hosted lighthouses (current or archived, with their
// certificates) don't count; neither does the one direct Owner binding of
// the person who redeemed an owner invite.
Result<OrgUsesRow> GetOrgUses(const Context& ctx, DBTX& db, const std::string& args);

// An abandon of a pending or active org: its deletion is born deleted.
Status InsertAbandonDeletion(const Context& ctx, DBTX& db, const InsertAbandonDeletionParams& args);

// Closes an open leaving deletion as deleted by an abandon.
Result<int64_t> CloseAbandonedDeletion(const Context& ctx, DBTX& db,
                                       const CloseDeletionParams& args);

Status SetOrgAbandoned(const Context& ctx, DBTX& db, const std::string& args);

Status SetHandleReleaseAfter(const Context& ctx, DBTX& db, const SetHandleReleaseAfterParams& args);

// The latest purge of the org's deleted deletions; NULL when none.
Result<std::optional<Time>> GetLatestPurgedAt(const Context& ctx, DBTX& db,
                                              const std::string& args);

// A pending org becomes active once a first Owner credential exists.
Result<int64_t> ActivatePendingOrg(const Context& ctx, DBTX& db, const std::string& args);

}  // namespace korvel::store::db
