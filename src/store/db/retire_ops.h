// The signer's statements for org retirement: the deletion record read under
// its row lock and written, the used proofs (insert only), and the emptying of
// the sealed material of an org's CA and anchor keys. Each statement is one
// typed function, written at build time from its text in
// store/db/retire_ops_sql.h; run them inside the org's scope.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "base/org_retire_state.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct SignerOrgRetireRow {
  std::string deletion_id;
  std::string class_;
  std::string proof;
  OrgRetireState state{};
  Time requested_at{};
  std::vector<std::string> destroyed;
};
BOOST_DESCRIBE_STRUCT(SignerOrgRetireRow, (),
                      (deletion_id, class_, proof, state, requested_at, destroyed))

// The org's deletion record, locked for the rest of the transaction; no
// row when the org was never being deleted.
Result<SignerOrgRetireRow> SignerLockOrgRetire(const Context& ctx, DBTX& db,
                                               const std::string& args);

struct SignerOrgDeletionParams {
  OrgID org_id;
  std::string deletion_id;
};
BOOST_DESCRIBE_STRUCT(SignerOrgDeletionParams, (), (org_id, deletion_id))

// Whether a used proof of the org requested this deletion id.
Result<bool> SignerOrgDeletionRequestedOnce(const Context& ctx, DBTX& db,
                                            const SignerOrgDeletionParams& args);

struct SignerUseOrgRetireProofParams {
  OrgID org_id;
  std::string proof;
  std::string op;
  std::string deletion_id;
  Time used_at{};
};
BOOST_DESCRIBE_STRUCT(SignerUseOrgRetireProofParams, (), (org_id, proof, op, deletion_id, used_at))

// Records a proof as used; 0 rows when the org already used it.
Result<int64_t> SignerUseOrgRetireProof(const Context& ctx, DBTX& db,
                                        const SignerUseOrgRetireProofParams& args);

struct SignerRequestOrgRetireParams {
  OrgID org_id;
  std::string deletion_id;
  std::string class_;
  std::string proof;
  Time requested_at{};
};
BOOST_DESCRIBE_STRUCT(SignerRequestOrgRetireParams, (),
                      (org_id, deletion_id, class_, proof, requested_at))

// Starts a deletion: a new record, or the org's cancelled one replaced
// whole. A record another transaction put in place meanwhile (no row was
// there to lock) is left alone: 0 rows.
Result<int64_t> SignerRequestOrgRetire(const Context& ctx, DBTX& db,
                                       const SignerRequestOrgRetireParams& args);

struct SignerDecideOrgRetireParams {
  OrgID org_id;
  std::string state;
  Time decided_at{};
  std::vector<std::string> destroyed;
};
BOOST_DESCRIBE_STRUCT(SignerDecideOrgRetireParams, (), (org_id, state, decided_at, destroyed))

// Ends a requested deletion as "cancelled" or "destroyed".
Result<int64_t> SignerDecideOrgRetire(const Context& ctx, DBTX& db,
                                      const SignerDecideOrgRetireParams& args);

struct SignerOrgRetireKeyRow {
  std::string ref;
  std::string backend;
};
BOOST_DESCRIBE_STRUCT(SignerOrgRetireKeyRow, (), (ref, backend))

// The org's CA and anchor key records, by ref.
Result<std::vector<SignerOrgRetireKeyRow>> SignerOrgRetireKeys(const Context& ctx, DBTX& db,
                                                               const std::string& args);

struct SignerEmptySealedParams {
  OrgID org_id;
  std::vector<std::string> refs;
};
BOOST_DESCRIBE_STRUCT(SignerEmptySealedParams, (), (org_id, refs))

// Empties the sealed material of those key records of the org (never NULL:
// an envelope record keeps a sealed value).
Result<int64_t> SignerEmptySealed(const Context& ctx, DBTX& db,
                                  const SignerEmptySealedParams& args);

}  // namespace korvel::store::db
