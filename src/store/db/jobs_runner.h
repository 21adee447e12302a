// The job runner's own statements: the heartbeat's reads of the edge
// release marks and rollouts, and the vault copy's mark (kept in the
// instance audit), its audit anchors and its registry entries with their
// statements. Each statement is one constant descriptor, run with Do() of
// store/db/statement.h; thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "store/db/rollout_state_codec.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct HeartbeatEdgeMarkRow {
  std::string version;
  int64_t counter = 0;
};
BOOST_DESCRIBE_STRUCT(HeartbeatEdgeMarkRow, (), (version, counter))

struct HeartbeatRolloutRow {
  std::optional<int64_t> rollout_id;  // absent: the mark belongs to no rollout
  std::optional<RolloutState> state;  // absent: no such rollout row
  std::optional<std::string> digest;
};
BOOST_DESCRIBE_STRUCT(HeartbeatRolloutRow, (), (rollout_id, state, digest))

struct WriteVaultMarkParams {
  std::string detail;  // the mark as JSON
  Bytes hash;          // SHA-256 of detail
};
BOOST_DESCRIBE_STRUCT(WriteVaultMarkParams, (), (detail, hash))

// Rows after a position, at most limit of them.
struct AfterAndLimit {
  int64_t after = 0;
  int64_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(AfterAndLimit, (), (after, limit))

struct VaultAnchorRow {
  int64_t id = 0;
  Time ts{};
  std::string detail;  // JSON
  Bytes hash;
};
BOOST_DESCRIBE_STRUCT(VaultAnchorRow, (), (id, ts, detail, hash))

struct VaultEntryRow {
  int64_t gseq = 0;
  Bytes envelope;    // the sealed entry envelope as stored
  Bytes body;        // the statement's body
  std::string sigs;  // the statement's signatures, JSON
};
BOOST_DESCRIBE_STRUCT(VaultEntryRow, (), (gseq, envelope, body, sigs))

inline constexpr One<HeartbeatEdgeMarkRow> HeartbeatEdgeMark{
    R"sql(-- name: HeartbeatEdgeMark :one
SELECT version, counter FROM edge_release_marks WHERE outcome = 'done' ORDER BY counter DESC, id DESC LIMIT 1
)sql"};

inline constexpr One<HeartbeatRolloutRow> HeartbeatRollout{R"sql(-- name: HeartbeatRollout :one
SELECT m.rollout_id, r.state, r.digest FROM edge_release_marks m LEFT JOIN edge_rollouts r ON r.id = m.rollout_id
ORDER BY m.id DESC LIMIT 1
)sql"};

inline constexpr One<std::string> GetVaultMark{R"sql(-- name: GetVaultMark :one
SELECT detail FROM audit WHERE org_id IS NULL AND verb = 'vault.copied' ORDER BY id DESC LIMIT 1
)sql"};

inline constexpr Exec<WriteVaultMarkParams> WriteVaultMark{R"sql(-- name: WriteVaultMark :exec
INSERT INTO audit (org_id, actor, verb, subject, detail, hash) VALUES (NULL, 'system:vault-copy', 'vault.copied', 'instance', $1, $2)
)sql"};

inline constexpr Many<VaultAnchorRow, AfterAndLimit> ListVaultAnchors{
    R"sql(-- name: ListVaultAnchors :many
SELECT id, ts, detail, hash FROM audit WHERE org_id IS NULL AND verb = 'audit.anchor' AND id > $1 ORDER BY id LIMIT $2
)sql"};

inline constexpr Many<VaultEntryRow, AfterAndLimit> ListVaultEntries{
    R"sql(-- name: ListVaultEntries :many
SELECT e.gseq, e.envelope, s.body, s.sigs FROM registry_entries e
JOIN registry_statements s ON s.hash = e.statement_hash WHERE e.gseq > $1 ORDER BY e.gseq LIMIT $2
)sql"};

}  // namespace korvel::store::db
