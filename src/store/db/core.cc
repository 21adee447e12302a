// The typed functions of store/db/core.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/core.h"

#include "store/db/core_sql.h"

namespace korvel::store::db {

// Hands each call to Do together with one statement constant from core_sql.h, and returns what Do
// returns. The arguments go through unchanged: nothing is checked, defaulted, logged or retried in
// this layer. The return type tells what a caller can learn: Status gives success or an error,
// Result<int64_t> adds a number, and the other results carry one record or a vector. None of these
// functions begins or commits a transaction, so calls that must succeed or fail together need the
// same transaction passed as db.
Result<Site> GetSite(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetSite, args);
}

// Takes the same OrgAndId as GetSite, so the compiler cannot tell a mix-up of the two; what the id
// may hold is decided by the statement chosen here.
Result<Site> GetSiteByRef(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetSiteByRef, args);
}

// The org id is the only parameter, so it is passed as a bare string and not in a record. No limit
// goes with it: the caller gets the whole list in memory.
Result<std::vector<Site>> ListSites(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListSites, args);
}

Status InsertSite(const Context& ctx, DBTX& db, const InsertSiteParams& args) {
  return Do(ctx, db, sql::InsertSite, args);
}

// The number has to be read as well as the error: an update that matches no row is not an error in
// PostgreSQL.
Result<int64_t> SetSiteLanCidrs(const Context& ctx, DBTX& db, const SetSiteLanCidrsParams& args) {
  return Do(ctx, db, sql::SetSiteLanCidrs, args);
}

Result<int64_t> SetSiteLanIface(const Context& ctx, DBTX& db, const SetSiteLanIfaceParams& args) {
  return Do(ctx, db, sql::SetSiteLanIface, args);
}

Result<int64_t> SetSiteNatSlice(const Context& ctx, DBTX& db, const SetSiteNatSliceParams& args) {
  return Do(ctx, db, sql::SetSiteNatSlice, args);
}

Result<int64_t> SetSiteNat64(const Context& ctx, DBTX& db, const SetSiteNat64Params& args) {
  return Do(ctx, db, sql::SetSiteNat64, args);
}

Result<int64_t> DeletePrefixByPurpose(const Context& ctx, DBTX& db,
                                      const DeletePrefixByPurposeParams& args) {
  return Do(ctx, db, sql::DeletePrefixByPurpose, args);
}

// An absent argument is passed on as absent; no default org is filled in on the way.
Result<std::vector<ListProfilesRow>> ListProfiles(const Context& ctx, DBTX& db,
                                                  const std::optional<std::string>& args) {
  return Do(ctx, db, sql::ListProfiles, args);
}

// Status does not say whether a row was inserted or an existing one changed. A caller that needs
// to know has to read first, in the same transaction.
Status UpsertProfile(const Context& ctx, DBTX& db, const UpsertProfileParams& args) {
  return Do(ctx, db, sql::UpsertProfile, args);
}

Result<int64_t> DeleteProfile(const Context& ctx, DBTX& db, const DeleteProfileParams& args) {
  return Do(ctx, db, sql::DeleteProfile, args);
}

Result<NatMapping> GetNatMapping(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetNatMapping, args);
}

Result<std::vector<NatMapping>> ListNatMappings(const Context& ctx, DBTX& db,
                                                const std::string& args) {
  return Do(ctx, db, sql::ListNatMappings, args);
}

Status InsertNatMapping(const Context& ctx, DBTX& db, const InsertNatMappingParams& args) {
  return Do(ctx, db, sql::InsertNatMapping, args);
}

Result<int64_t> UpdateNatMapping(const Context& ctx, DBTX& db, const UpdateNatMappingParams& args) {
  return Do(ctx, db, sql::UpdateNatMapping, args);
}

Result<int64_t> DeleteNatMapping(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::DeleteNatMapping, args);
}

// Reports through Status alone, so a conflict can reach the caller only as an error.
Status InsertNatAllocation(const Context& ctx, DBTX& db, const InsertNatAllocationParams& args) {
  return Do(ctx, db, sql::InsertNatAllocation, args);
}

// Success here does not yet mean the prefix was taken: the outcome is in the number, which the
// caller must test before using the prefix.
Result<int64_t> InsertNatAllocationIfFree(const Context& ctx, DBTX& db,
                                          const InsertNatAllocationIfFreeParams& args) {
  return Do(ctx, db, sql::InsertNatAllocationIfFree, args);
}

Result<std::vector<NatAllocation>> ListNatAllocations(const Context& ctx, DBTX& db,
                                                      const std::string& args) {
  return Do(ctx, db, sql::ListNatAllocations, args);
}

Result<std::vector<ListEgressCatalogRow>> ListEgressCatalog(
    const Context& ctx, DBTX& db, const std::optional<std::string>& args) {
  return Do(ctx, db, sql::ListEgressCatalog, args);
}

Result<std::vector<EgressRow>> ListEgressRows(const Context& ctx, DBTX& db,
                                              const std::string& args) {
  return Do(ctx, db, sql::ListEgressRows, args);
}

Status InsertFirewallRule(const Context& ctx, DBTX& db, const InsertFirewallRuleParams& args) {
  return Do(ctx, db, sql::InsertFirewallRule, args);
}

Result<std::vector<FirewallRule>> ListFirewallRules(const Context& ctx, DBTX& db,
                                                    const std::string& args) {
  return Do(ctx, db, sql::ListFirewallRules, args);
}

Result<int64_t> DeleteFirewallRule(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::DeleteFirewallRule, args);
}

Result<NetZone> GetNetZone(const Context& ctx, DBTX& db, const OrgAndName& args) {
  return Do(ctx, db, sql::GetNetZone, args);
}

// In PostgreSQL a row lock lasts until its transaction ends. To protect a read followed by a
// write, both calls need the same open transaction as db.
Result<NetZone> GetNetZoneForUpdate(const Context& ctx, DBTX& db, const OrgAndName& args) {
  return Do(ctx, db, sql::GetNetZoneForUpdate, args);
}

Result<std::vector<NetZone>> ListNetZones(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListNetZones, args);
}

Status InsertNetZone(const Context& ctx, DBTX& db, const InsertNetZoneParams& args) {
  return Do(ctx, db, sql::InsertNetZone, args);
}

Status UpdateNetZone(const Context& ctx, DBTX& db, const UpdateNetZoneParams& args) {
  return Do(ctx, db, sql::UpdateNetZone, args);
}

Result<int64_t> DeleteNetZone(const Context& ctx, DBTX& db, const OrgAndName& args) {
  return Do(ctx, db, sql::DeleteNetZone, args);
}

Result<std::vector<NodeWindow>> ListNodeWindows(const Context& ctx, DBTX& db,
                                                const std::string& args) {
  return Do(ctx, db, sql::ListNodeWindows, args);
}

// The window is written from the record as a whole, so an optional left unset is sent as absent
// and not looked up from an earlier row.
Status UpsertNodeWindow(const Context& ctx, DBTX& db, const UpsertNodeWindowParams& args) {
  return Do(ctx, db, sql::UpsertNodeWindow, args);
}

Result<std::vector<Ring>> ListRings(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListRings, args);
}

Result<std::vector<Name>> ListNames(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListNames, args);
}

// How many names were flagged is not reported; a caller that wants to show them has to list them
// itself.
Status FlagDeviceNames(const Context& ctx, DBTX& db, const FlagDeviceNamesParams& args) {
  return Do(ctx, db, sql::FlagDeviceNames, args);
}

Result<int64_t> DeleteDevice(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::DeleteDevice, args);
}

Status SetDeviceFlags(const Context& ctx, DBTX& db, const SetDeviceFlagsParams& args) {
  return Do(ctx, db, sql::SetDeviceFlags, args);
}

Status SetDeviceHostPubNext(const Context& ctx, DBTX& db, const SetDeviceHostPubNextParams& args) {
  return Do(ctx, db, sql::SetDeviceHostPubNext, args);
}

// The archived record comes from args.row and is not read from the device here. Archiving does not
// delete either: the caller makes both calls, in one transaction if a device must never be in both
// places or in neither.
Status ArchiveDevice(const Context& ctx, DBTX& db, const ArchiveDeviceParams& args) {
  return Do(ctx, db, sql::ArchiveDevice, args);
}

Result<DevicesArchive> GetArchivedDevice(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetArchivedDevice, args);
}

// Fetches a single page. The caller keeps the cursor, as nothing is remembered between calls.
Result<std::vector<ListArchivedDevicesRow>> ListArchivedDevices(
    const Context& ctx, DBTX& db, const ListArchivedDevicesParams& args) {
  return Do(ctx, db, sql::ListArchivedDevices, args);
}

Result<int64_t> DeleteArchivedDevice(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::DeleteArchivedDevice, args);
}

Result<std::vector<ListDeviceLeaseHoldsRow>> ListDeviceLeaseHolds(
    const Context& ctx, DBTX& db, const ListDeviceLeaseHoldsParams& args) {
  return Do(ctx, db, sql::ListDeviceLeaseHolds, args);
}

Result<std::vector<IssuedCert>> ListLiveCerts(const Context& ctx, DBTX& db,
                                              const std::string& args) {
  return Do(ctx, db, sql::ListLiveCerts, args);
}

// Returns plain strings and not certificate records, so the caller works through them one at a
// time with ArchiveCert and DeleteCert.
Result<std::vector<std::string>> ListExpiredCerts(const Context& ctx, DBTX& db,
                                                  const OrgAndNotAfter& args) {
  return Do(ctx, db, sql::ListExpiredCerts, args);
}

// Gets just the org and the certificate's key, so the ledger row has to exist still: archive
// first, delete second.
Status ArchiveCert(const Context& ctx, DBTX& db, const OrgAndFp& args) {
  return Do(ctx, db, sql::ArchiveCert, args);
}

Result<int64_t> DeleteCert(const Context& ctx, DBTX& db, const OrgAndFp& args) {
  return Do(ctx, db, sql::DeleteCert, args);
}

Result<int64_t> DeleteExpiredBlocklist(const Context& ctx, DBTX& db,
                                       const DeleteExpiredBlocklistParams& args) {
  return Do(ctx, db, sql::DeleteExpiredBlocklist, args);
}

// The number tells whether the decision took hold. Treating success alone as a decision would hide
// an approval that the statement did not match.
Result<int64_t> DecideApproval(const Context& ctx, DBTX& db, const DecideApprovalParams& args) {
  return Do(ctx, db, sql::DecideApproval, args);
}

Result<AdminDevice> GetAdminDevice(const Context& ctx, DBTX& db, const OrgKey& args) {
  return Do(ctx, db, sql::GetAdminDevice, args);
}

Result<std::vector<AdminDevice>> ListAdminDevices(const Context& ctx, DBTX& db,
                                                  const std::string& args) {
  return Do(ctx, db, sql::ListAdminDevices, args);
}

// Returns a narrower record than ListAdminDevices, so the two lists cannot be exchanged without
// converting.
Result<std::vector<ListUserAdminDevicesRow>> ListUserAdminDevices(const Context& ctx, DBTX& db,
                                                                  const OrgAndUser& args) {
  return Do(ctx, db, sql::ListUserAdminDevices, args);
}

Result<std::vector<ListTrustDocsRow>> ListTrustDocs(const Context& ctx, DBTX& db,
                                                    const std::string& args) {
  return Do(ctx, db, sql::ListTrustDocs, args);
}

// The time limit comes from the caller; no clock is read in this function.
Result<int64_t> DeleteOldEvents(const Context& ctx, DBTX& db, const DeleteOldEventsParams& args) {
  return Do(ctx, db, sql::DeleteOldEvents, args);
}

Result<std::vector<AddrLease>> ListLeases(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListLeases, args);
}

// Unlike DeleteOldEvents, this takes no time from the caller, who therefore cannot choose the
// moment that expiry is judged by.
Result<int64_t> ReleaseExpiredLeases(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ReleaseExpiredLeases, args);
}

Result<int64_t> PurgeJoinCodes(const Context& ctx, DBTX& db, const PurgeJoinCodesParams& args) {
  return Do(ctx, db, sql::PurgeJoinCodes, args);
}

}  // namespace korvel::store::db
