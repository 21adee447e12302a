// The core's queries of an org's purge: the deletion's progress, the outside
// work that needs the org's rows (device and splash TLS bundles, bug reports),
// the grant records the purge may hold, the tombstone, and the instance-wide
// rows of the org's people, sessions, step-up and zone. Each statement is one
// typed function, written at build time from its text in purge_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "store/bootstrap.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"
#include "store/record.h"

namespace korvel::store::db {

Result<bool> OrgPurging(const Context& ctx, DBTX& db, const OrgID& args);

Result<std::string> GetDeletionZone(const Context& ctx, DBTX& db, const OrgAndId& args);

Result<int64_t> SetDeletionPurging(const Context& ctx, DBTX& db, const OrgAndId& args);

Result<std::vector<std::string>> ListTLSBundleDevices(const Context& ctx, DBTX& db,
                                                      const std::string& args);

struct PurgeBundle {
  std::string fp;
  std::string cert_pem;
  std::string zone;
  bool operator==(const PurgeBundle&) const = default;
};
BOOST_DESCRIBE_STRUCT(PurgeBundle, (), (fp, cert_pem, zone))

struct LiveDeviceBundlesParams {
  OrgID org_id;
  std::string device_id;
  Time now{};
};
BOOST_DESCRIBE_STRUCT(LiveDeviceBundlesParams, (), (org_id, device_id, now))

// Earliest not_after first, measured by the service clock.
Result<std::vector<PurgeBundle>> ListLiveDeviceBundles(const Context& ctx, DBTX& db,
                                                       const LiveDeviceBundlesParams& args);

Result<std::vector<PurgeBundle>> ListZoneBundles(const Context& ctx, DBTX& db,
                                                 const OrgAndZone& args);

// A queued report loses what it said and who said it.
Result<int64_t> WithdrawQueuedBugs(const Context& ctx, DBTX& db, const std::string& args);

// Withdrawn while the filing job may still have made an issue.
Result<int64_t> CountBugsBeingFiled(const Context& ctx, DBTX& db, const std::string& args);

struct FiledBug {
  std::string id;
  int32_t issue_number = 0;
  bool operator==(const FiledBug&) const = default;
};
BOOST_DESCRIBE_STRUCT(FiledBug, (), (id, issue_number))

Result<std::vector<FiledBug>> ListFiledBugs(const Context& ctx, DBTX& db, const std::string& args);

Result<std::vector<std::string>> ListBoundUsers(const Context& ctx, DBTX& db,
                                                const std::string& args);

// Of the org's latest deletion; NULL when it holds no grants (or none).
Result<std::optional<Time>> LatestGrantsUntil(const Context& ctx, DBTX& db,
                                              const std::string& args);

// Revokes no peer has acknowledged yet.
Result<std::vector<std::string>> ListUnackedRevokes(const Context& ctx, DBTX& db,
                                                    const std::string& args);

struct OrgAndHeld {
  OrgID org_id;
  std::vector<std::string> held;
};
BOOST_DESCRIBE_STRUCT(OrgAndHeld, (), (org_id, held))

Result<int64_t> DeleteGrantDocsExcept(const Context& ctx, DBTX& db, const OrgAndHeld& args);

Result<int64_t> DeleteGrantsExcept(const Context& ctx, DBTX& db, const OrgAndHeld& args);

Result<int64_t> DeleteOrgTrustDocs(const Context& ctx, DBTX& db, const std::string& args);

struct TombstoneOrgParams {
  std::string id;
  Time handle_release_after{};
};
BOOST_DESCRIBE_STRUCT(TombstoneOrgParams, (), (id, handle_release_after))

Status TombstoneOrg(const Context& ctx, DBTX& db, const TombstoneOrgParams& args);

struct FinishDeletionParams {
  OrgID org_id;
  std::string id;
  std::string counts;  // the plan as JSON
};
BOOST_DESCRIBE_STRUCT(FinishDeletionParams, (), (org_id, id, counts))

Result<int64_t> FinishDeletion(const Context& ctx, DBTX& db, const FinishDeletionParams& args);

// The org's home people not yet removed, oldest first.
Result<std::vector<std::string>> ListHomePeople(const Context& ctx, DBTX& db,
                                                const std::string& args);

Result<int64_t> DropOrgFromSessions(const Context& ctx, DBTX& db, const std::string& args);

Result<int64_t> DropOrgFromBridgeIdentities(const Context& ctx, DBTX& db, const std::string& args);

Result<int64_t> DeleteOrgStepupTickets(const Context& ctx, DBTX& db, const std::string& args);

Result<int64_t> DeleteOrgStepupBatchOpen(const Context& ctx, DBTX& db, const std::string& args);

Result<int64_t> DeleteZoneDNSRecords(const Context& ctx, DBTX& db, const std::string& args);

Result<int64_t> DeleteZoneDNSGens(const Context& ctx, DBTX& db, const std::string& args);

// The zone of the org's latest finished deletion, the org's handle, and
// whether the zone is still delegated from the parent.
struct DeletedZoneRow {
  std::string zone;
  std::string handle;
  bool live = false;
  bool operator==(const DeletedZoneRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(DeletedZoneRow, (), (zone, handle, live))

Result<DeletedZoneRow> GetDeletedZone(const Context& ctx, DBTX& db, const OrgID& args);

// Deletes the org's rows of one catalogue table (a name with an org_id
// column), written into the statement as a quoted identifier.
inline Result<int64_t> DeleteOrgTableRows(const Context& ctx, DBTX& db, std::string_view table,
                                          const std::string& org) {
  return store::ExecRows(ctx, db, "DELETE FROM " + QuoteIdent(table) + " WHERE org_id = $1",
                         store::Args(org));
}

}  // namespace korvel::store::db
