// The typed functions of store/db/import_claims.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/import_claims.h"

#include "store/db/import_claims_sql.h"

namespace korvel::store::db {

// Runs the signer's import statements on the caller's DBTX and returns what Do returns, with no
// checks of its own. An import key can be spent in two ways: SignerLockImportKey, a look at the
// row, then SignerUseImportKey in the same transaction, since the row lock ends with it; or
// SignerUseOpenImportKey alone, which tests and changes in one statement.
Status SignerSupersedeImportKeys(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerSupersedeImportKeys, args);
}

Result<Time> SignerInsertImportKey(const Context& ctx, DBTX& db,
                                   const SignerInsertImportKeyParams& args) {
  return Do(ctx, db, sql::SignerInsertImportKey, args);
}

Result<SignerImportKey> SignerLockImportKey(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerLockImportKey, args);
}

Status SignerUseImportKey(const Context& ctx, DBTX& db, const SignerUseImportKeyParams& args) {
  return Do(ctx, db, sql::SignerUseImportKey, args);
}

// The count is the verdict: 0 means that no open key matched both ref and handle, and it comes
// back as a value.
Result<int64_t> SignerUseOpenImportKey(const Context& ctx, DBTX& db,
                                       const SignerUseOpenImportKeyParams& args) {
  return Do(ctx, db, sql::SignerUseOpenImportKey, args);
}

Result<std::string> SignerCAClaimOrg(const Context& ctx, DBTX& db, const Bytes& args) {
  return Do(ctx, db, sql::SignerCAClaimOrg, args);
}

Status SignerInsertCAClaim(const Context& ctx, DBTX& db, const SignerInsertCAClaimParams& args) {
  return Do(ctx, db, sql::SignerInsertCAClaim, args);
}

Result<int64_t> SignerCountCertsByFp(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerCountCertsByFp, args);
}

}  // namespace korvel::store::db
