// The predecessor bridge's administration: the bridge's service identity
// (instance data), and each imported org's bridge state, write-back switch,
// failure flag and tech-issuer rule in its v0_orgs row. The state reads that
// decide a move or a detach lock the row: the write-back feed's trigger takes
// the same lock to number an entry. Each statement is one typed function,
// written at build time from its text in bridge_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/v0_state.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

// --- the service identity ----------------------------------------------------------

struct BridgeIdentityParams {
  std::string kid;
  std::string name;
  Bytes pub;
  std::vector<std::string> orgs;
};
BOOST_DESCRIBE_STRUCT(BridgeIdentityParams, (), (kid, name, pub, orgs))

// The same key renames, rescopes and reactivates; a name held by another
// key fails on the unique name.
Status BridgeUpsertIdentity(const Context& ctx, DBTX& db, const BridgeIdentityParams& args);

// --- the org's bridge state ------------------------------------------------------------

Result<V0State> BridgeLockState(const Context& ctx, DBTX& db, const std::string& args);

struct BridgeStateParams {
  OrgID org_id;
  V0State state{};
};
BOOST_DESCRIBE_STRUCT(BridgeStateParams, (), (org_id, state))

Status BridgeSetState(const Context& ctx, DBTX& db, const BridgeStateParams& args);

// ok of the org's newest verify run.
Result<bool> BridgeNewestVerify(const Context& ctx, DBTX& db, const std::string& args);

struct BridgeDetachRow {
  V0State state{};
  bool writeback = false;
  std::optional<std::string> writeback_paused;
  int64_t feed_seq = 0;
  int64_t feed_acked = 0;
};
BOOST_DESCRIBE_STRUCT(BridgeDetachRow, (),
                      (state, writeback, writeback_paused, feed_seq, feed_acked))

Result<BridgeDetachRow> BridgeLockDetach(const Context& ctx, DBTX& db, const std::string& args);

// Devices that speak v1: enrolled here, or with a committed hand-off.
Result<int64_t> BridgeV1Devices(const Context& ctx, DBTX& db, const std::string& args);

// CAs the predecessor can't express: this system's own, or one staged.
Result<int64_t> BridgeNewCAs(const Context& ctx, DBTX& db, const std::string& args);

Result<int64_t> BridgeResume(const Context& ctx, DBTX& db, const std::string& args);

Result<int64_t> BridgeEndWriteback(const Context& ctx, DBTX& db, const std::string& args);

struct BridgeTechIssuerParams {
  OrgID org_id;
  json::RawJson rule;
};
BOOST_DESCRIBE_STRUCT(BridgeTechIssuerParams, (), (org_id, rule))

Result<int64_t> BridgeSetTechIssuer(const Context& ctx, DBTX& db,
                                    const BridgeTechIssuerParams& args);

}  // namespace korvel::store::db
