// The statement texts of store/db/retire_ops.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/retire_ops.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// FOR UPDATE can lock only a row that exists. For an org with no record nothing is held, and two
// transactions may both go on to SignerRequestOrgRetire, whose conflict clause settles which one
// wins.
inline constexpr One<SignerOrgRetireRow, std::string> SignerLockOrgRetire{
    R"sql(-- name: SignerLockOrgRetire :one
SELECT deletion_id, class, proof, state, requested_at, destroyed
FROM signer_org_retire
WHERE org_id = $1
FOR UPDATE
)sql"};

// EXISTS yields one row either way, so an unknown id reads as false and not as a missing row. The
// proofs table is asked because signer_org_retire keeps only the latest deletion id of an org.
inline constexpr One<bool, SignerOrgDeletionParams> SignerOrgDeletionRequestedOnce{
    R"sql(-- name: SignerOrgDeletionRequestedOnce :one
SELECT EXISTS (
  SELECT 1 FROM signer_org_retire_proofs
  WHERE org_id = $1 AND op = 'retire' AND deletion_id = $2
)
)sql"};

// The conflict key is org and proof alone: the same proof with another op or deletion_id still
// inserts nothing, while another org may store it.
inline constexpr ExecRows<SignerUseOrgRetireProofParams> SignerUseOrgRetireProof{
    R"sql(-- name: SignerUseOrgRetireProof :execrows
INSERT INTO signer_org_retire_proofs (org_id, proof, op, deletion_id, used_at)
VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (org_id, proof) DO NOTHING
)sql"};

// The final WHERE guards only the conflict branch. No record: inserted, 1 row; a cancelled one:
// overwritten, 1 row; a requested or destroyed one: untouched, 0 rows. decided_at and destroyed
// are reset so that the new request does not carry the cancelled one's outcome.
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

// $4 replaces the destroyed list whole and appends nothing, so pass the complete list.
inline constexpr ExecRows<SignerDecideOrgRetireParams> SignerDecideOrgRetire{
    R"sql(-- name: SignerDecideOrgRetire :execrows
UPDATE signer_org_retire
SET state = $2, decided_at = $3, destroyed = $4
WHERE org_id = $1
)sql"};

inline constexpr Many<SignerOrgRetireKeyRow, std::string> SignerOrgRetireKeys{
    R"sql(-- name: SignerOrgRetireKeys :many
SELECT ref, backend
FROM signer_keys
WHERE org_id = $1 AND class IN ('ca', 'anchor')
ORDER BY ref
)sql"};

// Class is not tested here, so the refs should be those SignerOrgRetireKeys returned; a ref of any
// other class in the org would be emptied too. Rows already empty still match, so a repeat reports
// the same count, and an empty refs array changes nothing.
inline constexpr ExecRows<SignerEmptySealedParams> SignerEmptySealed{
    R"sql(-- name: SignerEmptySealed :execrows
UPDATE signer_keys
SET sealed = '\x'::bytea, updated_at = now()
WHERE org_id = $1 AND ref = ANY($2::text[])
)sql"};

}  // namespace korvel::store::db::sql
