// The job runner's own statements: the heartbeat's reads of the edge release
// marks and rollouts, and the vault copy's mark (kept in the instance audit),
// its audit anchors and its registry entries with their statements. Each
// statement is one typed function, written at build time from its text in
// store/db/jobs_runner_sql.h; thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/rollout_state.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"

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

Result<HeartbeatEdgeMarkRow> HeartbeatEdgeMark(const Context& ctx, DBTX& db);

Result<HeartbeatRolloutRow> HeartbeatRollout(const Context& ctx, DBTX& db);

Result<std::string> GetVaultMark(const Context& ctx, DBTX& db);

Status WriteVaultMark(const Context& ctx, DBTX& db, const WriteVaultMarkParams& args);

Result<std::vector<VaultAnchorRow>> ListVaultAnchors(const Context& ctx, DBTX& db,
                                                     const AfterAndLimit& args);

Result<std::vector<VaultEntryRow>> ListVaultEntries(const Context& ctx, DBTX& db,
                                                    const AfterAndLimit& args);

}  // namespace korvel::store::db
