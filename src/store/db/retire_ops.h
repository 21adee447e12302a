// The signer's statements for org retirement: the deletion record read
// under its row lock and written, the used proofs (insert only), and the
// emptying of the sealed material of an org's CA and anchor keys. Each
// statement is one constant descriptor, run with Do() of
// store/db/statement.h; run them inside the org's scope.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "store/db/org_retire_state_codec.h"
#include "store/db/statement.h"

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
inline constexpr One<SignerOrgRetireRow, std::string> SignerLockOrgRetire{
    R"sql(-- name: SignerLockOrgRetire :one
SELECT deletion_id, class, proof, state, requested_at, destroyed
FROM signer_org_retire
WHERE org_id = $1
FOR UPDATE
)sql"};

struct SignerOrgDeletionParams {
  std::string org_id;
  std::string deletion_id;
};
BOOST_DESCRIBE_STRUCT(SignerOrgDeletionParams, (), (org_id, deletion_id))

// Whether a used proof of the org requested this deletion id.
inline constexpr One<bool, SignerOrgDeletionParams> SignerOrgDeletionRequestedOnce{
    R"sql(-- name: SignerOrgDeletionRequestedOnce :one
SELECT EXISTS (
  SELECT 1 FROM signer_org_retire_proofs
  WHERE org_id = $1 AND op = 'retire' AND deletion_id = $2
)
)sql"};

struct SignerUseOrgRetireProofParams {
  std::string org_id;
  std::string proof;
  std::string op;
  std::string deletion_id;
  Time used_at{};
};
BOOST_DESCRIBE_STRUCT(SignerUseOrgRetireProofParams, (), (org_id, proof, op, deletion_id, used_at))

// Records a proof as used; 0 rows when the org already used it.
inline constexpr ExecRows<SignerUseOrgRetireProofParams> SignerUseOrgRetireProof{
    R"sql(-- name: SignerUseOrgRetireProof :execrows
INSERT INTO signer_org_retire_proofs (org_id, proof, op, deletion_id, used_at)
VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (org_id, proof) DO NOTHING
)sql"};

struct SignerRequestOrgRetireParams {
  std::string org_id;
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
inline constexpr ExecRows<SignerRequestOrgRetireParams> SignerRequestOrgRetire{
    R"sql(-- name: SignerRequestOrgRetire :execrows
INSERT INTO signer_org_retire
  (org_id, deletion_id, class, proof, state, requested_at, decided_at, destroyed)
VALUES ($1, $2, $3, $4, 'requested', $5, NULL, '{}')
ON CONFLICT (org_id) DO UPDATE SET
  deletion_id = EXCLUDED.deletion_id,
  class = EXCLUDED.class,
  proof = EXCLUDED.proof,
  state = 'requested',
  requested_at = EXCLUDED.requested_at,
  decided_at = NULL,
  destroyed = '{}'
WHERE signer_org_retire.state = 'cancelled'
)sql"};

struct SignerDecideOrgRetireParams {
  std::string org_id;
  std::string state;
  Time decided_at{};
  std::vector<std::string> destroyed;
};
BOOST_DESCRIBE_STRUCT(SignerDecideOrgRetireParams, (), (org_id, state, decided_at, destroyed))

// Ends a requested deletion as "cancelled" or "destroyed".
inline constexpr ExecRows<SignerDecideOrgRetireParams> SignerDecideOrgRetire{
    R"sql(-- name: SignerDecideOrgRetire :execrows
UPDATE signer_org_retire
SET state = $2, decided_at = $3, destroyed = $4
WHERE org_id = $1
)sql"};

struct SignerOrgRetireKeyRow {
  std::string ref;
  std::string backend;
};
BOOST_DESCRIBE_STRUCT(SignerOrgRetireKeyRow, (), (ref, backend))

// The org's CA and anchor key records, by ref.
inline constexpr Many<SignerOrgRetireKeyRow, std::string> SignerOrgRetireKeys{
    R"sql(-- name: SignerOrgRetireKeys :many
SELECT ref, backend
FROM signer_keys
WHERE org_id = $1 AND class IN ('ca', 'anchor')
ORDER BY ref
)sql"};

struct SignerEmptySealedParams {
  std::string org_id;
  std::vector<std::string> refs;
};
BOOST_DESCRIBE_STRUCT(SignerEmptySealedParams, (), (org_id, refs))

// Empties the sealed material of those key records of the org (never NULL:
// an envelope record keeps a sealed value).
inline constexpr ExecRows<SignerEmptySealedParams> SignerEmptySealed{
    R"sql(-- name: SignerEmptySealed :execrows
UPDATE signer_keys
SET sealed = '\x'::bytea, updated_at = now()
WHERE org_id = $1 AND ref = ANY($2::text[])
)sql"};

}  // namespace korvel::store::db
