// The statement texts of store/db/bridge.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/bridge.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// A conflict on kid updates name, orgs and status and leaves pub as first stored. A clash on
// another unique column is not handled by this clause and fails.
inline constexpr Exec<BridgeIdentityParams> BridgeUpsertIdentity{
    R"sql(-- name: BridgeUpsertIdentity :exec
INSERT INTO bridge_identities (kid, name, pub, orgs) VALUES ($1, $2, $3, $4)
ON CONFLICT (kid) DO UPDATE SET name = EXCLUDED.name, orgs = EXCLUDED.orgs, status = 'active'
)sql"};

// FOR UPDATE makes a second locker of the same row wait for the first transaction.
inline constexpr One<V0State, std::string> BridgeLockState{
    R"sql(-- name: BridgeLockState :one
SELECT state FROM v0_orgs WHERE org_id = $1 FOR UPDATE
)sql"};

inline constexpr Exec<BridgeStateParams> BridgeSetState{R"sql(-- name: BridgeSetState :exec
UPDATE v0_orgs SET state = $2 WHERE org_id = $1
)sql"};

// Other modes of report are ignored, and only the latest verify counts: a failed run after a good
// one answers false.
inline constexpr One<bool, std::string> BridgeNewestVerify{
    R"sql(-- name: BridgeNewestVerify :one
SELECT ok FROM v0_import_reports
WHERE org_id = $1 AND mode = 'verify'
ORDER BY created_at DESC
LIMIT 1
)sql"};

inline constexpr One<BridgeDetachRow, std::string> BridgeLockDetach{
    R"sql(-- name: BridgeLockDetach :one
SELECT state, writeback, writeback_paused, feed_seq, feed_acked
FROM v0_orgs WHERE org_id = $1 FOR UPDATE
)sql"};

// The OR counts a device once even when both conditions hold. ->> gives text, hence the comparison
// with 'true'; a missing claim gives null and does not match.
inline constexpr One<int64_t, std::string> BridgeV1Devices{R"sql(-- name: BridgeV1Devices :one
SELECT count(*) FROM devices
WHERE org_id = $1 AND (transport = 'v1' OR last_claim->>'committed' = 'true')
)sql"};

// A staged CA counts even when its origin is 'v0'.
inline constexpr One<int64_t, std::string> BridgeNewCAs{R"sql(-- name: BridgeNewCAs :one
SELECT count(*) FROM cas WHERE org_id = $1 AND (origin <> 'v0' OR state = 'staged')
)sql"};

// The IS NOT NULL test makes a repeat harmless: the first call changes 1 row, the second 0.
inline constexpr ExecRows<std::string> BridgeResume{R"sql(-- name: BridgeResume :execrows
UPDATE v0_orgs SET writeback_paused = NULL WHERE org_id = $1 AND writeback_paused IS NOT NULL
)sql"};

// Acts only while the switch is on and the org is 'bridged'; 0 rows covers a missing org, a switch
// already off and any other state alike.
inline constexpr ExecRows<std::string> BridgeEndWriteback{
    R"sql(-- name: BridgeEndWriteback :execrows
UPDATE v0_orgs SET writeback = false WHERE org_id = $1 AND writeback AND state = 'bridged'
)sql"};

// Has no test on the old rule, so the same rule set twice still counts 1; 0 means the org has no
// v0_orgs row.
inline constexpr ExecRows<BridgeTechIssuerParams> BridgeSetTechIssuer{
    R"sql(-- name: BridgeSetTechIssuer :execrows
UPDATE v0_orgs SET bridge_tech_issuer = $2 WHERE org_id = $1
)sql"};

}  // namespace korvel::store::db::sql
