// The typed functions of store/db/names.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/names.h"

#include "store/db/names_sql.h"

namespace korvel::store::db {

// Connects each query function to the statement constant of the same name in the sql namespace. A
// call hands its context, executor, statement and argument to Do and returns what Do gives back,
// with no checks or defaults added on the way. The return type follows the statement's kind: Exec
// gives a bare Status, ExecRows a row count, One a single value and Many a vector. Nothing here
// groups statements, so writes that must take effect together need the caller to pass the same
// transaction as db.
Result<Zone> GetZone(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetZone, args);
}

Status UpsertZone(const Context& ctx, DBTX& db, const UpsertZoneParams& args) {
  return Do(ctx, db, sql::UpsertZone, args);
}

// An Exec reports no row count, so an org without a zone row is not told apart from a successful
// update.
Status SetZoneACME(const Context& ctx, DBTX& db, const SetZoneACMEParams& args) {
  return Do(ctx, db, sql::SetZoneACME, args);
}

Result<Name> GetName(const Context& ctx, DBTX& db, const GetNameParams& args) {
  return Do(ctx, db, sql::GetName, args);
}

// Success alone doesn't mean the name was stored: the count is 1 after an insert or update and 0
// when another target holds the label, so callers must read the value.
Result<int64_t> SetNameSameTarget(const Context& ctx, DBTX& db,
                                  const SetNameSameTargetParams& args) {
  return Do(ctx, db, sql::SetNameSameTarget, args);
}

Status SetNamePublished(const Context& ctx, DBTX& db, const SetNamePublishedParams& args) {
  return Do(ctx, db, sql::SetNamePublished, args);
}

// Deleting an absent label is a success with count 0, not an error.
Result<int64_t> DeleteName(const Context& ctx, DBTX& db, const DeleteNameParams& args) {
  return Do(ctx, db, sql::DeleteName, args);
}

// The Status is ok both for a new row and for a fingerprint the org already has; callers can't
// tell which one happened.
Status InsertTLSBundle(const Context& ctx, DBTX& db, const InsertTLSBundleParams& args) {
  return Do(ctx, db, sql::InsertTLSBundle, args);
}

Status DeleteTLSBundle(const Context& ctx, DBTX& db, const OrgAndFp& args) {
  return Do(ctx, db, sql::DeleteTLSBundle, args);
}

Status DeleteDeviceTLSBundles(const Context& ctx, DBTX& db, const OrgAndDevice& args) {
  return Do(ctx, db, sql::DeleteDeviceTLSBundles, args);
}

Result<std::vector<TlsBundle>> ListLiveDeviceTLSBundles(const Context& ctx, DBTX& db,
                                                        const OrgAndDevice& args) {
  return Do(ctx, db, sql::ListLiveDeviceTLSBundles, args);
}

Result<std::vector<TlsBundle>> LatestDeviceTLSBundles(const Context& ctx, DBTX& db,
                                                      const OrgAndDevice& args) {
  return Do(ctx, db, sql::LatestDeviceTLSBundles, args);
}

Result<std::vector<TlsBundle>> LatestTLSBundles(const Context& ctx, DBTX& db,
                                                const std::string& args) {
  return Do(ctx, db, sql::LatestTLSBundles, args);
}

Result<std::vector<std::string>> TLSBundleCerts(const Context& ctx, DBTX& db,
                                                const std::string& args) {
  return Do(ctx, db, sql::TLSBundleCerts, args);
}

// An aggregate without GROUP BY returns one row even when nothing matches, so an org with no
// bundles gets 0 and not a no-rows error.
Result<int64_t> CountNewTLSBundles(const Context& ctx, DBTX& db,
                                   const CountNewTLSBundlesParams& args) {
  return Do(ctx, db, sql::CountNewTLSBundles, args);
}

Result<std::vector<TLSCertsExpiringRow>> TLSCertsExpiring(const Context& ctx, DBTX& db,
                                                          const TLSCertsExpiringParams& args) {
  return Do(ctx, db, sql::TLSCertsExpiring, args);
}

Status UpsertTLSCSR(const Context& ctx, DBTX& db, const UpsertTLSCSRParams& args) {
  return Do(ctx, db, sql::UpsertTLSCSR, args);
}

Result<std::vector<TlsCsr>> ListDeviceTLSCSRs(const Context& ctx, DBTX& db,
                                              const OrgAndDevice& args) {
  return Do(ctx, db, sql::ListDeviceTLSCSRs, args);
}

Result<std::vector<TlsCsr>> ListTLSCSRs(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListTLSCSRs, args);
}

Status DeleteDeviceTLSCSRs(const Context& ctx, DBTX& db, const OrgAndDevice& args) {
  return Do(ctx, db, sql::DeleteDeviceTLSCSRs, args);
}

}  // namespace korvel::store::db
