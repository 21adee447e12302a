// The statement texts of store/db/jobs_runner.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/jobs_runner.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Holds the heartbeat's and the vault copy's SQL. Where one row is wanted, a descending order with
// LIMIT 1 picks it; here that is the highest counter among done marks, with id settling ties. The
// lists take after as $1 and limit as $2.
inline constexpr One<HeartbeatEdgeMarkRow> HeartbeatEdgeMark{
    R"sql(-- name: HeartbeatEdgeMark :one
SELECT version, counter FROM edge_release_marks WHERE outcome = 'done' ORDER BY counter DESC, id DESC LIMIT 1
)sql"};

// Takes the newest mark whatever its outcome, so it can be a different mark from
// HeartbeatEdgeMark's. The LEFT JOIN keeps marks without a rollout.
inline constexpr One<HeartbeatRolloutRow> HeartbeatRollout{R"sql(-- name: HeartbeatRollout :one
SELECT m.rollout_id, r.state, r.digest FROM edge_release_marks m LEFT JOIN edge_rollouts r ON r.id = m.rollout_id
ORDER BY m.id DESC LIMIT 1
)sql"};

inline constexpr One<std::string> GetVaultMark{R"sql(-- name: GetVaultMark :one
SELECT detail FROM audit WHERE org_id IS NULL AND verb = 'vault.copied' ORDER BY id DESC LIMIT 1
)sql"};

// Adds a row per copy instead of updating one; GetVaultMark finds the newest by the same verb and
// NULL org_id.
inline constexpr Exec<WriteVaultMarkParams> WriteVaultMark{R"sql(-- name: WriteVaultMark :exec
INSERT INTO audit (org_id, actor, verb, subject, detail, hash) VALUES (NULL, 'system:vault-copy', 'vault.copied', 'instance', $1, $2)
)sql"};

inline constexpr Many<VaultAnchorRow, AfterAndLimit> ListVaultAnchors{
    R"sql(-- name: ListVaultAnchors :many
SELECT id, ts, detail, hash FROM audit WHERE org_id IS NULL AND verb = 'audit.anchor' AND id > $1 ORDER BY id LIMIT $2
)sql"};

// With gseq 5, 7 and 9 and limit 2, after 0 gives 5 and 7, then after 7 gives 9.
inline constexpr Many<VaultEntryRow, AfterAndLimit> ListVaultEntries{
    R"sql(-- name: ListVaultEntries :many
SELECT e.gseq, e.envelope, s.body, s.sigs FROM registry_entries e
JOIN registry_statements s ON s.hash = e.statement_hash WHERE e.gseq > $1 ORDER BY e.gseq LIMIT $2
)sql"};

}  // namespace korvel::store::db::sql
