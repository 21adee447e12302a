// The typed functions of store/db/retire_ops.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/retire_ops.h"

#include "store/db/retire_ops_sql.h"

namespace korvel::store::db {

// The row lock lasts only as long as the transaction behind db, so SignerRequestOrgRetire or
// SignerDecideOrgRetire has to run in that same transaction; otherwise the state read here can
// change before the write.
Result<SignerOrgRetireRow> SignerLockOrgRetire(const Context& ctx, DBTX& db,
                                               const std::string& args) {
  return Do(ctx, db, sql::SignerLockOrgRetire, args);
}

Result<bool> SignerOrgDeletionRequestedOnce(const Context& ctx, DBTX& db,
                                            const SignerOrgDeletionParams& args) {
  return Do(ctx, db, sql::SignerOrgDeletionRequestedOnce, args);
}

// The count is the replay check: 1 the first time, 0 when the org has already stored this proof. A
// repeat is not an error, so a caller that looks only at success takes it for a first use.
Result<int64_t> SignerUseOrgRetireProof(const Context& ctx, DBTX& db,
                                        const SignerUseOrgRetireProofParams& args) {
  return Do(ctx, db, sql::SignerUseOrgRetireProof, args);
}

Result<int64_t> SignerRequestOrgRetire(const Context& ctx, DBTX& db,
                                       const SignerRequestOrgRetireParams& args) {
  return Do(ctx, db, sql::SignerRequestOrgRetire, args);
}

// The current state is not tested by the update, so the decision rests on the row
// SignerLockOrgRetire returned earlier in the transaction.
Result<int64_t> SignerDecideOrgRetire(const Context& ctx, DBTX& db,
                                      const SignerDecideOrgRetireParams& args) {
  return Do(ctx, db, sql::SignerDecideOrgRetire, args);
}

Result<std::vector<SignerOrgRetireKeyRow>> SignerOrgRetireKeys(const Context& ctx, DBTX& db,
                                                               const std::string& args) {
  return Do(ctx, db, sql::SignerOrgRetireKeys, args);
}

// The count can be lower than refs.size(), since unknown refs match nothing and a repeated ref
// counts once.
Result<int64_t> SignerEmptySealed(const Context& ctx, DBTX& db,
                                  const SignerEmptySealedParams& args) {
  return Do(ctx, db, sql::SignerEmptySealed, args);
}

}  // namespace korvel::store::db
