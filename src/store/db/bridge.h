// The predecessor bridge's administration: the bridge's service identity
// (instance data), and each imported org's bridge state, write-back switch,
// failure flag and tech-issuer rule in its v0_orgs row. The state reads
// that decide a move or a detach lock the row: the write-back feed's
// trigger takes the same lock to number an entry. Constant descriptors run
// with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "store/db/statement.h"
#include "store/db/v0_state_codec.h"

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
inline constexpr Exec<BridgeIdentityParams> BridgeUpsertIdentity{
    R"sql(-- name: BridgeUpsertIdentity :exec
INSERT INTO bridge_identities (kid, name, pub, orgs) VALUES ($1, $2, $3, $4)
ON CONFLICT (kid) DO UPDATE SET name = EXCLUDED.name, orgs = EXCLUDED.orgs, status = 'active'
)sql"};

// --- the org's bridge state ------------------------------------------------------------

inline constexpr One<std::string, std::string> BridgeLockState{
    R"sql(-- name: BridgeLockState :one
SELECT state FROM v0_orgs WHERE org_id = $1 FOR UPDATE
)sql"};

struct BridgeStateParams {
  std::string org_id;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(BridgeStateParams, (), (org_id, state))

inline constexpr Exec<BridgeStateParams> BridgeSetState{R"sql(-- name: BridgeSetState :exec
UPDATE v0_orgs SET state = $2 WHERE org_id = $1
)sql"};

// ok of the org's newest verify run.
inline constexpr One<bool, std::string> BridgeNewestVerify{
    R"sql(-- name: BridgeNewestVerify :one
SELECT ok FROM v0_import_reports
WHERE org_id = $1 AND mode = 'verify'
ORDER BY created_at DESC
LIMIT 1
)sql"};

struct BridgeDetachRow {
  V0State state{};
  bool writeback = false;
  std::optional<std::string> writeback_paused;
  int64_t feed_seq = 0;
  int64_t feed_acked = 0;
};
BOOST_DESCRIBE_STRUCT(BridgeDetachRow, (),
                      (state, writeback, writeback_paused, feed_seq, feed_acked))

inline constexpr One<BridgeDetachRow, std::string> BridgeLockDetach{
    R"sql(-- name: BridgeLockDetach :one
SELECT state, writeback, writeback_paused, feed_seq, feed_acked
FROM v0_orgs WHERE org_id = $1 FOR UPDATE
)sql"};

// Devices that speak v1: enrolled here, or with a committed hand-off.
inline constexpr One<int64_t, std::string> BridgeV1Devices{R"sql(-- name: BridgeV1Devices :one
SELECT count(*) FROM devices
WHERE org_id = $1 AND (transport = 'v1' OR last_claim->>'committed' = 'true')
)sql"};

// CAs the predecessor can't express: this system's own, or one staged.
inline constexpr One<int64_t, std::string> BridgeNewCAs{R"sql(-- name: BridgeNewCAs :one
SELECT count(*) FROM cas WHERE org_id = $1 AND (origin <> 'v0' OR state = 'staged')
)sql"};

inline constexpr ExecRows<std::string> BridgeResume{R"sql(-- name: BridgeResume :execrows
UPDATE v0_orgs SET writeback_paused = NULL WHERE org_id = $1 AND writeback_paused IS NOT NULL
)sql"};

inline constexpr ExecRows<std::string> BridgeEndWriteback{
    R"sql(-- name: BridgeEndWriteback :execrows
UPDATE v0_orgs SET writeback = false WHERE org_id = $1 AND writeback AND state = 'bridged'
)sql"};

struct BridgeTechIssuerParams {
  std::string org_id;
  json::RawJson rule;
};
BOOST_DESCRIBE_STRUCT(BridgeTechIssuerParams, (), (org_id, rule))

inline constexpr ExecRows<BridgeTechIssuerParams> BridgeSetTechIssuer{
    R"sql(-- name: BridgeSetTechIssuer :execrows
UPDATE v0_orgs SET bridge_tech_issuer = $2 WHERE org_id = $1
)sql"};

}  // namespace korvel::store::db
