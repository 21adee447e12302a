// The typed functions of store/db/tech_certs.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/tech_certs.h"

#include "store/db/tech_certs_sql.h"

namespace korvel::store::db {

// Runs the signer's statements for probe certificates and bridge mints, passing each typed
// argument straight to Do. Lookups, counts and inserts are separate calls with nothing held
// between them, so the caller decides their order and whether they share a transaction.
Result<IPPrefix> SignerInfraPrefix(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerInfraPrefix, args);
}

Result<bool> SignerAddrLeased(const Context& ctx, DBTX& db, const SignerProbeLeasedParams& args) {
  return Do(ctx, db, sql::SignerAddrLeased, args);
}

Result<bool> SignerHasPlacedEdge(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerHasPlacedEdge, args);
}

// Counting and SignerInsertProbeCert are two statements; a limit based on this number holds under
// concurrent calls only if the caller serialises both steps.
Result<int64_t> SignerProbeCertsSince(const Context& ctx, DBTX& db,
                                      const SignerProbeCountParams& args) {
  return Do(ctx, db, sql::SignerProbeCertsSince, args);
}

Status SignerInsertProbeCert(const Context& ctx, DBTX& db, const SignerInsertCertParams& args) {
  return Do(ctx, db, sql::SignerInsertProbeCert, args);
}

Result<SignerV0OrgRow> SignerV0Org(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SignerV0Org, args);
}

// Returns just the number; comparing it with a limit is left to the caller, before
// SignerInsertBridgeMint.
Result<int64_t> SignerBridgeMintsLast24h(const Context& ctx, DBTX& db,
                                         const SignerBridgeMintCountParams& args) {
  return Do(ctx, db, sql::SignerBridgeMintsLast24h, args);
}

Status SignerInsertBridgeMint(const Context& ctx, DBTX& db,
                              const SignerInsertBridgeMintParams& args) {
  return Do(ctx, db, sql::SignerInsertBridgeMint, args);
}

}  // namespace korvel::store::db
