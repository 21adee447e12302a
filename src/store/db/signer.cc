// The typed functions of store/db/signer.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/signer.h"

#include "store/db/signer_sql.h"

namespace korvel::store::db {

Result<Org> SignerGetOrg(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerGetOrg, args);
}

// Gives a list, where SignerCurrentTrustDoc gives a single row of its own type; the two row types
// are not interchangeable.
Result<std::vector<SignerTrustDocsRow>> SignerTrustDocs(const Context& ctx, DBTX& db,
                                                        const std::string& args) {
  return Do(ctx, db, sql::SignerTrustDocs, args);
}

Result<SignerCurrentTrustDocRow> SignerCurrentTrustDoc(const Context& ctx, DBTX& db,
                                                       const std::string& args) {
  return Do(ctx, db, sql::SignerCurrentTrustDoc, args);
}

// Despite the singular name the result is a vector, so callers must cope with no rows and with
// several.
Result<std::vector<SignerGetPolicyRow>> SignerGetPolicy(const Context& ctx, DBTX& db,
                                                        const std::string& args) {
  return Do(ctx, db, sql::SignerGetPolicy, args);
}

Result<Ca> SignerGetActiveCA(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerGetActiveCA, args);
}

// OrgAndId is also what SignerGetDevice, SignerGetApproval and SignerGetSite take. The type does
// not tell one kind of id from another, so passing a device's id here compiles.
Result<Ca> SignerGetCA(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::SignerGetCA, args);
}

Result<std::vector<Ca>> SignerListCAs(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerListCAs, args);
}

// The result is a number and not the rows, so none staged is the value 0 and not a missing row.
Result<int64_t> SignerCountStagedCAs(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerCountStagedCAs, args);
}

Result<Device> SignerGetDevice(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::SignerGetDevice, args);
}

// Looked up by org and hash, unlike the neighbouring reads that take OrgAndId.
Result<JoinCode> SignerGetJoinCode(const Context& ctx, DBTX& db, const OrgAndHash& args) {
  return Do(ctx, db, sql::SignerGetJoinCode, args);
}

// Two answers are packed in the result: whether the query ran, and the bool it found. Test the
// value as well as the success, since a successful Result can hold false.
Result<bool> SignerDeviceApproved(const Context& ctx, DBTX& db,
                                  const SignerDeviceApprovedParams& args) {
  return Do(ctx, db, sql::SignerDeviceApproved, args);
}

Result<Approval> SignerGetApproval(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::SignerGetApproval, args);
}

// Shares its argument type with SignerDevicePriorBlocked, so one value can serve both calls.
Result<IssuedCert> SignerLatestCertForDevice(const Context& ctx, DBTX& db,
                                             const OrgAndMaybeDevice& args) {
  return Do(ctx, db, sql::SignerLatestCertForDevice, args);
}

// A failed query is an error and not false. Callers that fold the two together would take a
// database failure for a fingerprint that is not on the list; the same holds for
// SignerDevicePriorBlocked and SignerHostKeyBlocklisted.
Result<bool> SignerIsBlocklisted(const Context& ctx, DBTX& db, const OrgAndFp& args) {
  return Do(ctx, db, sql::SignerIsBlocklisted, args);
}

Result<bool> SignerDevicePriorBlocked(const Context& ctx, DBTX& db, const OrgAndMaybeDevice& args) {
  return Do(ctx, db, sql::SignerDevicePriorBlocked, args);
}

Result<bool> SignerHostKeyBlocklisted(const Context& ctx, DBTX& db,
                                      const SignerHostKeyBlocklistedParams& args) {
  return Do(ctx, db, sql::SignerHostKeyBlocklisted, args);
}

// Returns a Status, so the caller learns only success or failure and gets no row count.
Status SignerInsertCert(const Context& ctx, DBTX& db, const SignerInsertCertParams& args) {
  return Do(ctx, db, sql::SignerInsertCert, args);
}

Result<Site> SignerGetSite(const Context& ctx, DBTX& db, const OrgAndId& args) {
  return Do(ctx, db, sql::SignerGetSite, args);
}

Result<std::vector<Site>> SignerListSites(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerListSites, args);
}

Result<std::vector<SignerListSiteEgressRow>> SignerListSiteEgress(
    const Context& ctx, DBTX& db, const SignerListSiteEgressParams& args) {
  return Do(ctx, db, sql::SignerListSiteEgress, args);
}

// The argument is optional: std::nullopt and an empty string are different inputs, so do not
// replace one with the other. SignerListKeys takes its argument the same way.
Result<std::vector<SignerListEgressCatalogRow>> SignerListEgressCatalog(
    const Context& ctx, DBTX& db, const std::optional<std::string>& args) {
  return Do(ctx, db, sql::SignerListEgressCatalog, args);
}

// Elements arrive as IPPrefix, already typed, whereas SignerListSiteRelayAddrs hands back plain
// strings that the caller has to parse before comparing them as addresses.
Result<std::vector<IPPrefix>> SignerListNatAllocations(const Context& ctx, DBTX& db,
                                                       const std::string& args) {
  return Do(ctx, db, sql::SignerListNatAllocations, args);
}

Result<std::vector<std::string>> SignerListSiteRelayAddrs(const Context& ctx, DBTX& db,
                                                          const std::string& args) {
  return Do(ctx, db, sql::SignerListSiteRelayAddrs, args);
}

// Takes one string and no separate org, so any check that the key belongs to a given org has to be
// made on the SignerKey returned.
Result<SignerKey> SignerGetKey(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerGetKey, args);
}

Status SignerInsertKey(const Context& ctx, DBTX& db, const SignerInsertKeyParams& args) {
  return Do(ctx, db, sql::SignerInsertKey, args);
}

Result<std::vector<SignerListKeysRow>> SignerListKeys(const Context& ctx, DBTX& db,
                                                      const std::optional<std::string>& args) {
  return Do(ctx, db, sql::SignerListKeys, args);
}

Result<std::vector<SignerOrgKeysByClassRow>> SignerOrgKeysByClass(
    const Context& ctx, DBTX& db, const SignerOrgKeysByClassParams& args) {
  return Do(ctx, db, sql::SignerOrgKeysByClass, args);
}

// Unlike SignerInsertKey this gives a number, as SignerResealKey does. Look at the number too,
// since success of the call alone does not say that a key was changed.
Result<int64_t> SignerSetEscrowRef(const Context& ctx, DBTX& db,
                                   const SignerSetEscrowRefParams& args) {
  return Do(ctx, db, sql::SignerSetEscrowRef, args);
}

Result<int64_t> SignerResealKey(const Context& ctx, DBTX& db, const SignerResealKeyParams& args) {
  return Do(ctx, db, sql::SignerResealKey, args);
}

// Runs on whatever db the caller passes. Give it the transaction that does the audited work, so
// that the audit row commits or rolls back with that work.
Status SignerInsertAudit(const Context& ctx, DBTX& db, const SignerInsertAuditParams& args) {
  return Do(ctx, db, sql::SignerInsertAudit, args);
}

// Each role goes through the one parse, so a stored text that is no known role is an error and is
// not skipped.
Result<std::vector<Role>> SignerUserRoles(const Context& ctx, DBTX& db, const OrgAndUser& args) {
  return Do(ctx, db, sql::SignerUserRoles, args);
}

// Has the same arguments and result type as SignerUserRoles, so the compiler does not notice when
// one is called in place of the other.
Result<std::vector<Role>> SignerUserDirectRoles(const Context& ctx, DBTX& db,
                                                const OrgAndUser& args) {
  return Do(ctx, db, sql::SignerUserDirectRoles, args);
}

}  // namespace korvel::store::db
