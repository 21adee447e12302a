// The typed functions of store/db/owner_credentials.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/owner_credentials.h"

#include "store/db/owner_credentials_sql.h"

namespace korvel::store::db {

// An org without an anchor key still yields a row, since min() over no rows is NULL; the caller
// gets nullopt, which must not be read as age 0. As now() is the transaction's start, a key made
// 90 seconds before that reads 90.0, however long the transaction has run.
Result<std::optional<double>> SignerAnchorAgeSeconds(const Context& ctx, DBTX& db,
                                                     const std::string& args) {
  return Do(ctx, db, sql::SignerAnchorAgeSeconds, args);
}

Result<std::vector<Bytes>> SignerUserOwnerCredentialIDs(const Context& ctx, DBTX& db,
                                                        const OrgAndUser& args) {
  return Do(ctx, db, sql::SignerUserOwnerCredentialIDs, args);
}

Result<int64_t> SignerDeleteUserOwnerCredentials(const Context& ctx, DBTX& db,
                                                 const OrgAndUser& args) {
  return Do(ctx, db, sql::SignerDeleteUserOwnerCredentials, args);
}

// All three fields must match, so a credential id held by another person or in another org deletes
// nothing and returns 0.
Result<int64_t> SignerDeleteOwnerCredential(const Context& ctx, DBTX& db,
                                            const SignerDeleteOwnerCredentialParams& args) {
  return Do(ctx, db, sql::SignerDeleteOwnerCredential, args);
}

}  // namespace korvel::store::db
