// The typed functions of store/db/pki.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/pki.h"

#include "store/db/pki_sql.h"

namespace korvel::store::db {

Status InsertCA(const Context& ctx, DBTX& db, const InsertCAParams& args) {
  return Do(ctx, db, sql::InsertCA, args);
}

Result<std::vector<Ca>> ListCAs(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListCAs, args);
}

Result<Ca> GetActiveCA(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetActiveCA, args);
}

Result<Ca> GetCAByID(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::GetCAByID, args);
}

// Status carries no row count; a caller that must know the state now stored can read it back with
// GetCAByID.
Status SetCAState(const Context& ctx, DBTX& db, const SetCAStateParams& args) {
  return Do(ctx, db, sql::SetCAState, args);
}

// The CA is named by ca_id, the id given to InsertCA, and not by its ca_sha.
Result<int64_t> CountLiveCertsByCA(const Context& ctx, DBTX& db,
                                   const CountLiveCertsByCAParams& args) {
  return Do(ctx, db, sql::CountLiveCertsByCA, args);
}

Result<IssuedCert> GetCertByFP(const Context& ctx, DBTX& db, const OrgAndFp& args) {
  return Do(ctx, db, sql::GetCertByFP, args);
}

// device_id may be nullopt, which is sent as NULL; an SQL comparison with NULL is never true, so
// it doesn't select the certificates that have no device.
Result<IssuedCert> GetLatestCertForDevice(const Context& ctx, DBTX& db,
                                          const OrgAndMaybeDevice& args) {
  return Do(ctx, db, sql::GetLatestCertForDevice, args);
}

Result<std::vector<IssuedCert>> ListDeviceCerts(const Context& ctx, DBTX& db,
                                                const OrgAndMaybeDevice& args) {
  return Do(ctx, db, sql::ListDeviceCerts, args);
}

Status SetCertState(const Context& ctx, DBTX& db, const SetCertStateParams& args) {
  return Do(ctx, db, sql::SetCertState, args);
}

// Here fp names the certificate left alone, whereas in SetCertState it names the one changed;
// swapping the two calls' arguments would retire the wrong certificate.
Status SupersedeOtherCerts(const Context& ctx, DBTX& db, const SupersedeOtherCertsParams& args) {
  return Do(ctx, db, sql::SupersedeOtherCerts, args);
}

// Read has_cert before the times: a device without a certificate has not_after at 1970-01-01,
// which a plain expiry check would take for a certificate long expired.
Result<std::vector<CertWatchRowsRow>> CertWatchRows(const Context& ctx, DBTX& db,
                                                    const std::string& args) {
  return Do(ctx, db, sql::CertWatchRows, args);
}

Result<std::vector<CountSignerRefusalsRow>> CountSignerRefusals(
    const Context& ctx, DBTX& db, const CountSignerRefusalsParams& args) {
  return Do(ctx, db, sql::CountSignerRefusals, args);
}

// Blocking a listed fingerprint again leaves its entry as it was, so a caller with a more serious
// reason than "tags-removed" needs InsertBlocklistOverTagsRemoved.
Status InsertBlocklist(const Context& ctx, DBTX& db, const InsertBlocklistParams& args) {
  return Do(ctx, db, sql::InsertBlocklist, args);
}

// An entry with "tags-removed" takes the new reason, say A; a later call with B then leaves A, as
// only "tags-removed" is replaced.
Status InsertBlocklistOverTagsRemoved(const Context& ctx, DBTX& db,
                                      const InsertBlocklistOverTagsRemovedParams& args) {
  return Do(ctx, db, sql::InsertBlocklistOverTagsRemoved, args);
}

Result<bool> IsBlocklisted(const Context& ctx, DBTX& db, const OrgAndFp& args) {
  return Do(ctx, db, sql::IsBlocklisted, args);
}

Result<std::string> BlocklistReason(const Context& ctx, DBTX& db, const OrgAndFp& args) {
  return Do(ctx, db, sql::BlocklistReason, args);
}

Result<std::vector<std::string>> ListBlocklist(const Context& ctx, DBTX& db,
                                               const std::string& args) {
  return Do(ctx, db, sql::ListBlocklist, args);
}

}  // namespace korvel::store::db
