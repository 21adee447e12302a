// The statement texts of store/db/probe.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/probe.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Keeps the running probe and echo state of placements and site relays, and retires older probe
// certificates. ListPlacementProbeState reads an org's stored counters, and the record statements
// write values the caller has worked out. They assign the bound numbers and add nothing in SQL, so
// of two writers that start from the same row the later one's numbers stand.
inline constexpr Many<PlacementProbeState, std::string> ListPlacementProbeState{
    R"sql(-- name: ListPlacementProbeState :many
SELECT id, probe_passes, probe_fails, probe_ok_since, echo_fails
FROM edge_placements
WHERE org_id = $1
ORDER BY id
)sql"};

inline constexpr ExecRows<RecordPlacementProbeParams> RecordPlacementProbe{
    R"sql(-- name: RecordPlacementProbe :execrows
UPDATE edge_placements
SET probe_passes = $2, probe_fails = $3, probe_ok_since = $4, probe_at = $5, probe_rtt_ms = $6,
    probe_err = $7
WHERE id = $1
)sql"};

// The address is part of the match, so a result measured against an address the relay row no
// longer carries changes 0 rows.
inline constexpr ExecRows<RecordSiteRelayProbeParams> RecordSiteRelayProbe{
    R"sql(-- name: RecordSiteRelayProbe :execrows
UPDATE site_relays
SET probe_passes = $4, probe_fails = $5, probe_ok_since = $6, probe_at = $7, probe_rtt_ms = $8,
    probe_err = $9
WHERE org_id = $1 AND device_id = $2 AND public_addr = $3
)sql"};

inline constexpr Exec<SetEchoFailsParams> SetEchoFails{R"sql(-- name: SetEchoFails :exec
UPDATE edge_placements SET echo_fails = $2 WHERE id = $1
)sql"};

// Clears the failure count and stamps the success time in one statement; SetEchoFails leaves
// echo_ok_at as it was.
inline constexpr Exec<SetEchoOKParams> SetEchoOK{R"sql(-- name: SetEchoOK :exec
UPDATE edge_placements SET echo_fails = 0, echo_ok_at = $2 WHERE id = $1
)sql"};

// $2 is the fingerprint to keep: with live probe certs A, B and C, binding C supersedes A and B. A
// fingerprint that matches none of them supersedes all three.
inline constexpr Exec<OrgAndFp> SupersedeProbeCerts{
    R"sql(-- name: SupersedeProbeCerts :exec
UPDATE issued_certs SET state = 'superseded'
WHERE org_id = $1 AND issuance_path = 'probe' AND state = 'live' AND fp <> $2
)sql"};

}  // namespace korvel::store::db::sql
