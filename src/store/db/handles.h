// The core's queries over a tombstone's hold on its handle: what keeps a handle
// from being given back, the release and its undo, the signer's retire state of
// the org's keys and the earliest time a new org may take the tombstone's
// place. Each statement is one typed function, written at build time from its
// text in handles_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "base/org_retire_state.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct OrgHandleParams {
  OrgID org_id;
  std::string handle;
};
BOOST_DESCRIBE_STRUCT(OrgHandleParams, (), (org_id, handle))

struct ReleaseBlocksRow {
  int64_t statements = 0;
  bool delegated = false;
  bool operator==(const ReleaseBlocksRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ReleaseBlocksRow, (), (statements, delegated))

struct SignerRetireStateRow {
  OrgRetireState state{};
  std::string deletion_id;
  bool operator==(const SignerRetireStateRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerRetireStateRow, (), (state, deletion_id))

struct RecreateAfterRow {
  Time after{};
  bool future = false;
  bool operator==(const RecreateAfterRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(RecreateAfterRow, (), (after, future))

// The org's registry statements and whether the handle's zone is still
// delegated (any state but removed).
Result<ReleaseBlocksRow> GetReleaseBlocks(const Context& ctx, DBTX& db,
                                          const OrgHandleParams& args);

Status SetOrgHandleReleased(const Context& ctx, DBTX& db, const OrgID& args);

Result<int64_t> ForgetDirectoryHandle(const Context& ctx, DBTX& db, const OrgHandleParams& args);

Result<SignerRetireStateRow> GetSignerRetireState(const Context& ctx, DBTX& db, const OrgID& args);

// 24 hours after the latest start of the org's deletions; no row when the
// org has none.
Result<RecreateAfterRow> GetRecreateAfter(const Context& ctx, DBTX& db, const OrgID& args);

Result<int64_t> UnreleaseOrgHandle(const Context& ctx, DBTX& db, const OrgHandleParams& args);

Result<int64_t> RestoreDirectoryHandle(const Context& ctx, DBTX& db, const OrgHandleParams& args);

}  // namespace korvel::store::db
