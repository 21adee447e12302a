// The typed functions of store/db/importv0.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/importv0.h"

#include "store/db/importv0_sql.h"

namespace korvel::store::db {

// Runs the import, projection, verification, trust document, shadow and hand-off statements, each
// by one call of Do on the caller's DBTX. The return type tells a caller how to read the outcome:
// an int64_t is a count, a vector may be empty, a bool answers a yes-or-no question, and a Status
// says only whether the statement ran. No function here checks its arguments or opens a
// transaction, so an import that must land whole needs one DBTX for all its steps.
Result<std::vector<std::string>> ImportV0OrgSlug(const Context& ctx, DBTX& db,
                                                 const std::string& args) {
  return Do(ctx, db, sql::ImportV0OrgSlug, args);
}

Result<std::vector<std::string>> ImportV0SettingSlug(const Context& ctx, DBTX& db,
                                                     const std::string& args) {
  return Do(ctx, db, sql::ImportV0SettingSlug, args);
}

Result<std::optional<std::string>> ImportV0AnchorKid(const Context& ctx, DBTX& db,
                                                     const std::string& args) {
  return Do(ctx, db, sql::ImportV0AnchorKid, args);
}

Status ImportV0SetAnchor(const Context& ctx, DBTX& db, const ImportV0SetAnchorParams& args) {
  return Do(ctx, db, sql::ImportV0SetAnchor, args);
}

Result<bool> ImportV0HasCA(const Context& ctx, DBTX& db, const ImportV0OrgShaParams& args) {
  return Do(ctx, db, sql::ImportV0HasCA, args);
}

// A CA already marked counts as 0 changed rows, so a repeated import may call this again without
// asking first.
Result<int64_t> ImportV0MarkCA(const Context& ctx, DBTX& db, const ImportV0OrgShaParams& args) {
  return Do(ctx, db, sql::ImportV0MarkCA, args);
}

Result<bool> ImportV0HasOrgRow(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ImportV0HasOrgRow, args);
}

// Adds 0 to the import's tally when the stored ring already equals args.ring.
Result<int64_t> ImportV0SetRing(const Context& ctx, DBTX& db, const ImportV0RingParams& args) {
  return Do(ctx, db, sql::ImportV0SetRing, args);
}

Result<int64_t> ImportV0UpsertOrgRow(const Context& ctx, DBTX& db,
                                     const ImportV0OrgRowParams& args) {
  return Do(ctx, db, sql::ImportV0UpsertOrgRow, args);
}

// An empty vector means that no earlier import made a device for the address, and
// ImportV0UpdateDevice then has no id to work on.
Result<std::vector<std::string>> ImportV0DeviceAt(const Context& ctx, DBTX& db,
                                                  const ImportV0AddrParams& args) {
  return Do(ctx, db, sql::ImportV0DeviceAt, args);
}

Result<int64_t> ImportV0UpdateDevice(const Context& ctx, DBTX& db,
                                     const ImportV0UpdateDeviceParams& args) {
  return Do(ctx, db, sql::ImportV0UpdateDevice, args);
}

Result<int64_t> ImportV0BridgeDevice(const Context& ctx, DBTX& db,
                                     const ImportV0BridgeDeviceParams& args) {
  return Do(ctx, db, sql::ImportV0BridgeDevice, args);
}

// Unlike ImportV0InsertEntity this can rewrite a row that is there. If an address was first stored
// without a device, calling this with a device id changes 1 row, and calling it again with the
// same values changes 0.
Result<int64_t> ImportV0UpsertDeviceEntity(const Context& ctx, DBTX& db,
                                           const ImportV0EntityParams& args) {
  return Do(ctx, db, sql::ImportV0UpsertDeviceEntity, args);
}

// Leaves an address that already has a row as it is and counts 0, so it cannot turn a device row
// back into another kind.
Result<int64_t> ImportV0InsertEntity(const Context& ctx, DBTX& db,
                                     const ImportV0EntityParams& args) {
  return Do(ctx, db, sql::ImportV0InsertEntity, args);
}

Result<int64_t> ImportV0HoldLease(const Context& ctx, DBTX& db, const ImportV0LeaseParams& args) {
  return Do(ctx, db, sql::ImportV0HoldLease, args);
}

Result<bool> ImportV0HasSite(const Context& ctx, DBTX& db, const ImportV0SiteIDParams& args) {
  return Do(ctx, db, sql::ImportV0HasSite, args);
}

Result<int64_t> ImportV0InsertSite(const Context& ctx, DBTX& db, const ImportV0SiteParams& args) {
  return Do(ctx, db, sql::ImportV0InsertSite, args);
}

Result<int64_t> ImportV0ReservePrefix(const Context& ctx, DBTX& db,
                                      const ImportV0PrefixParams& args) {
  return Do(ctx, db, sql::ImportV0ReservePrefix, args);
}

Result<int64_t> ImportV0InsertNat(const Context& ctx, DBTX& db, const ImportV0NatParams& args) {
  return Do(ctx, db, sql::ImportV0InsertNat, args);
}

Result<int64_t> ImportV0InsertCatalog(const Context& ctx, DBTX& db,
                                      const ImportV0CatalogParams& args) {
  return Do(ctx, db, sql::ImportV0InsertCatalog, args);
}

Result<int64_t> ImportV0InsertEgress(const Context& ctx, DBTX& db,
                                     const ImportV0EgressParams& args) {
  return Do(ctx, db, sql::ImportV0InsertEgress, args);
}

Result<int64_t> ImportV0InsertProfile(const Context& ctx, DBTX& db,
                                      const ImportV0ProfileParams& args) {
  return Do(ctx, db, sql::ImportV0InsertProfile, args);
}

Result<int64_t> ImportV0InsertEdge(const Context& ctx, DBTX& db, const ImportV0EdgeParams& args) {
  return Do(ctx, db, sql::ImportV0InsertEdge, args);
}

Result<int64_t> ImportV0InsertName(const Context& ctx, DBTX& db, const ImportV0NameParams& args) {
  return Do(ctx, db, sql::ImportV0InsertName, args);
}

// Refusals by certificate fingerprint go here with the certificate's end; entries kept in their
// own form go through ImportV0InsertRawBlock.
Result<int64_t> ImportV0InsertBlock(const Context& ctx, DBTX& db, const ImportV0BlockParams& args) {
  return Do(ctx, db, sql::ImportV0InsertBlock, args);
}

Result<int64_t> ImportV0InsertRawBlock(const Context& ctx, DBTX& db,
                                       const ImportV0RawBlockParams& args) {
  return Do(ctx, db, sql::ImportV0InsertRawBlock, args);
}

Result<int64_t> ImportV0InsertLedger(const Context& ctx, DBTX& db,
                                     const ImportV0LedgerParams& args) {
  return Do(ctx, db, sql::ImportV0InsertLedger, args);
}

// Gives no count, so the report row stays out of any tally of changed rows.
Status ImportV0InsertReport(const Context& ctx, DBTX& db, const ImportV0ReportParams& args) {
  return Do(ctx, db, sql::ImportV0InsertReport, args);
}

// One row rather than a vector: there is no empty case to test, so look at the Result before
// reading a member.
Result<ProjectV0OrgRow> ProjectV0Org(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ProjectV0Org, args);
}

Result<std::vector<ProjectV0ProfileRow>> ProjectV0Profiles(const Context& ctx, DBTX& db,
                                                           const std::string& args) {
  return Do(ctx, db, sql::ProjectV0Profiles, args);
}

// Complements the imported blocklist in ProjectV0OrgRow, so a full list of refusals needs both
// reads.
Result<std::vector<std::string>> ProjectV0NativeBlocklist(const Context& ctx, DBTX& db,
                                                          const std::string& args) {
  return Do(ctx, db, sql::ProjectV0NativeBlocklist, args);
}

Result<std::vector<ProjectV0GatewayRow>> ProjectV0Gateways(const Context& ctx, DBTX& db,
                                                           const std::string& args) {
  return Do(ctx, db, sql::ProjectV0Gateways, args);
}

// Keep the vector's order when folding it by name, and let a later entry overwrite an earlier one.
// If a global entry and the org's own share a name, the org's comes second and wins; inserting
// only absent names would keep the global one.
Result<std::vector<ProjectV0CatalogRow>> ProjectV0Catalog(const Context& ctx, DBTX& db,
                                                          const std::string& args) {
  return Do(ctx, db, sql::ProjectV0Catalog, args);
}

Result<std::vector<ProjectV0DeviceRow>> ProjectV0Devices(const Context& ctx, DBTX& db,
                                                         const std::string& args) {
  return Do(ctx, db, sql::ProjectV0Devices, args);
}

Result<std::vector<VerifyV0DeviceRow>> VerifyV0Devices(const Context& ctx, DBTX& db,
                                                       const std::string& args) {
  return Do(ctx, db, sql::VerifyV0Devices, args);
}

// Newest goes by the end of validity, not by issue: a certificate ending on day 90 is returned
// before one issued later that ends on day 30.
Result<VerifyCertRow> VerifyNewestCert(const Context& ctx, DBTX& db, const VerifyCertParams& args) {
  return Do(ctx, db, sql::VerifyNewestCert, args);
}

Result<std::vector<std::string>> VerifyRawBlocklist(const Context& ctx, DBTX& db,
                                                    const std::string& args) {
  return Do(ctx, db, sql::VerifyRawBlocklist, args);
}

Result<int64_t> TrustPrepV0Orgs(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::TrustPrepV0Orgs, args);
}

Status TrustPrepSupersede(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::TrustPrepSupersede, args);
}

Status TrustPrepInsert(const Context& ctx, DBTX& db, const TrustPrepInsertParams& args) {
  return Do(ctx, db, sql::TrustPrepInsert, args);
}

// Reads by org and body hash, the same key TrustPrepMarkImported takes, so the document read and
// the one marked are the same even when another was prepared in between.
Result<TrustPrepRow> TrustPrepGet(const Context& ctx, DBTX& db, const TrustPrepShaParams& args) {
  return Do(ctx, db, sql::TrustPrepGet, args);
}

Status TrustPrepMarkImported(const Context& ctx, DBTX& db, const TrustPrepShaParams& args) {
  return Do(ctx, db, sql::TrustPrepMarkImported, args);
}

// Check the Result, then the optional: none is an ordinary answer with no time to report, not a
// failure.
Result<std::optional<Time>> ShadowSince(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ShadowSince, args);
}

// Read compared along with the flags: a device with no log rows gives compared 0 and both flags
// true, which is no evidence of agreement.
Result<std::vector<ShadowDeviceRow>> ShadowDevices(const Context& ctx, DBTX& db,
                                                   const std::string& args) {
  return Do(ctx, db, sql::ShadowDevices, args);
}

Result<std::vector<HandoffDeviceRow>> HandoffDevices(const Context& ctx, DBTX& db,
                                                     const std::string& args) {
  return Do(ctx, db, sql::HandoffDevices, args);
}

Result<int64_t> HandoffMark(const Context& ctx, DBTX& db, const HandoffMarkParams& args) {
  return Do(ctx, db, sql::HandoffMark, args);
}

}  // namespace korvel::store::db
