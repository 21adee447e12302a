// The typed functions of store/db/purge.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/purge.h"

#include "store/db/purge_sql.h"

namespace korvel::store::db {

// Runs the steps of an org's purge, each call handing its context, executor and arguments to Do
// with one statement constant. Nothing here begins a transaction or checks that an earlier step
// was done, so order and atomicity are the caller's. SetDeletionPurging has to come before
// FinishDeletion, which accepts only a deletion that is purging, and GetDeletedZone finds a
// deletion only once it is finished. Lists needed for outside work have to be read before the rows
// behind them are deleted.
Result<bool> OrgPurging(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::OrgPurging, args);
}

Result<std::string> GetDeletionZone(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetDeletionZone, args);
}

// A deletion that could not be moved shows as a count of 0 and not as an error, so the caller has
// to look at the number as well as the Result.
Result<int64_t> SetDeletionPurging(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::SetDeletionPurging, args);
}

// Gives the device ids that ListLiveDeviceBundles takes one at a time. A device whose bundles have
// all expired is still listed here, and then has no bundles there.
Result<std::vector<std::string>> ListTLSBundleDevices(const Context& ctx, DBTX& db,
                                                      const std::string& args) {
  return Do(ctx, db, sql::ListTLSBundleDevices, args);
}

Result<std::vector<PurgeBundle>> ListLiveDeviceBundles(const Context& ctx, DBTX& db,
                                                       const LiveDeviceBundlesParams& args) {
  return Do(ctx, db, sql::ListLiveDeviceBundles, args);
}

Result<std::vector<PurgeBundle>> ListZoneBundles(const Context& ctx, DBTX& db,
                                                 const OrgAndZone& args) {
  return Do(ctx, db, sql::ListZoneBundles, args);
}

// Belongs before CountBugsBeingFiled, which looks at withdrawn reports only and would miss one
// that is still queued.
Result<int64_t> WithdrawQueuedBugs(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::WithdrawQueuedBugs, args);
}

Result<int64_t> CountBugsBeingFiled(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::CountBugsBeingFiled, args);
}

Result<std::vector<FiledBug>> ListFiledBugs(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListFiledBugs, args);
}

Result<std::vector<std::string>> ListBoundUsers(const Context& ctx, DBTX& db,
                                                const std::string& args) {
  return Do(ctx, db, sql::ListBoundUsers, args);
}

Result<std::optional<Time>> LatestGrantsUntil(const Context& ctx, DBTX& db,
                                              const std::string& args) {
  return Do(ctx, db, sql::LatestGrantsUntil, args);
}

Result<std::vector<std::string>> ListUnackedRevokes(const Context& ctx, DBTX& db,
                                                    const std::string& args) {
  return Do(ctx, db, sql::ListUnackedRevokes, args);
}

// Meant to get the same held list as DeleteGrantsExcept; with differing lists the two would spare
// the documents of one set of grants and the rows of another.
Result<int64_t> DeleteGrantDocsExcept(const Context& ctx, DBTX& db, const OrgAndHeld& args) {
  return Do(ctx, db, sql::DeleteGrantDocsExcept, args);
}

Result<int64_t> DeleteGrantsExcept(const Context& ctx, DBTX& db, const OrgAndHeld& args) {
  return Do(ctx, db, sql::DeleteGrantsExcept, args);
}

Result<int64_t> DeleteOrgTrustDocs(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DeleteOrgTrustDocs, args);
}

// The Status carries no row count, so an id that matches no org looks the same as a tombstone
// written.
Status TombstoneOrg(const Context& ctx, DBTX& db, const TombstoneOrgParams& args) {
  return Do(ctx, db, sql::TombstoneOrg, args);
}

// Once this has changed the row, OrgPurging no longer counts that deletion, so work that relies on
// the purging state has to be done by then.
Result<int64_t> FinishDeletion(const Context& ctx, DBTX& db, const FinishDeletionParams& args) {
  return Do(ctx, db, sql::FinishDeletion, args);
}

Result<std::vector<std::string>> ListHomePeople(const Context& ctx, DBTX& db,
                                                const std::string& args) {
  return Do(ctx, db, sql::ListHomePeople, args);
}

Result<int64_t> DropOrgFromSessions(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DropOrgFromSessions, args);
}

Result<int64_t> DropOrgFromBridgeIdentities(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DropOrgFromBridgeIdentities, args);
}

Result<int64_t> DeleteOrgStepupTickets(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DeleteOrgStepupTickets, args);
}

Result<int64_t> DeleteOrgStepupBatchOpen(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DeleteOrgStepupBatchOpen, args);
}

// The string is a zone name here and in DeleteZoneDNSGens, while the deletes just above take an
// org id. Both are std::string, so the compiler does not catch a mix-up.
Result<int64_t> DeleteZoneDNSRecords(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DeleteZoneDNSRecords, args);
}

Result<int64_t> DeleteZoneDNSGens(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DeleteZoneDNSGens, args);
}

// The handle can still be read after the purge because TombstoneOrg updates the orgs row and does
// not delete it.
Result<DeletedZoneRow> GetDeletedZone(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetDeletedZone, args);
}

}  // namespace korvel::store::db
