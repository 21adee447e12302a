// The outside probe's statements: the stored probe state of an org's
// hosted placements, and the recording of each probe on a placement or a
// site relay, the echo streaks of hosted lighthouses, and the supersede of
// an org's older probe certificates. Org tables, read and written in org
// transactions. Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct PlacementProbeState {
  std::string id;
  int64_t probe_passes = 0;
  int64_t probe_fails = 0;
  std::optional<Time> probe_ok_since;
  int64_t echo_fails = 0;
};
BOOST_DESCRIBE_STRUCT(PlacementProbeState, (),
                      (id, probe_passes, probe_fails, probe_ok_since, echo_fails))

inline constexpr Many<PlacementProbeState, std::string> ListPlacementProbeState{
    R"sql(-- name: ListPlacementProbeState :many
SELECT id, probe_passes, probe_fails, probe_ok_since, echo_fails
FROM edge_placements
WHERE org_id = $1
ORDER BY id
)sql"};

struct RecordPlacementProbeParams {
  std::string id;
  int64_t probe_passes = 0;
  int64_t probe_fails = 0;
  std::optional<Time> probe_ok_since;
  Time probe_at{};
  std::optional<int64_t> probe_rtt_ms;
  std::optional<std::string> probe_err;
};
BOOST_DESCRIBE_STRUCT(RecordPlacementProbeParams, (),
                      (id, probe_passes, probe_fails, probe_ok_since, probe_at, probe_rtt_ms,
                       probe_err))

inline constexpr ExecRows<RecordPlacementProbeParams> RecordPlacementProbe{
    R"sql(-- name: RecordPlacementProbe :execrows
UPDATE edge_placements
SET probe_passes = $2, probe_fails = $3, probe_ok_since = $4, probe_at = $5, probe_rtt_ms = $6,
    probe_err = $7
WHERE id = $1
)sql"};

struct RecordSiteRelayProbeParams {
  std::string org_id;
  std::string device_id;
  std::string public_addr;
  int64_t probe_passes = 0;
  int64_t probe_fails = 0;
  std::optional<Time> probe_ok_since;
  Time probe_at{};
  std::optional<int64_t> probe_rtt_ms;
  std::optional<std::string> probe_err;
};
BOOST_DESCRIBE_STRUCT(RecordSiteRelayProbeParams, (),
                      (org_id, device_id, public_addr, probe_passes, probe_fails, probe_ok_since,
                       probe_at, probe_rtt_ms, probe_err))

// No row when the relay's address changed since it was probed.
inline constexpr ExecRows<RecordSiteRelayProbeParams> RecordSiteRelayProbe{
    R"sql(-- name: RecordSiteRelayProbe :execrows
UPDATE site_relays
SET probe_passes = $4, probe_fails = $5, probe_ok_since = $6, probe_at = $7, probe_rtt_ms = $8,
    probe_err = $9
WHERE org_id = $1 AND device_id = $2 AND public_addr = $3
)sql"};

struct SetEchoFailsParams {
  std::string id;
  int64_t echo_fails = 0;
};
BOOST_DESCRIBE_STRUCT(SetEchoFailsParams, (), (id, echo_fails))

inline constexpr Exec<SetEchoFailsParams> SetEchoFails{R"sql(-- name: SetEchoFails :exec
UPDATE edge_placements SET echo_fails = $2 WHERE id = $1
)sql"};

struct SetEchoOKParams {
  std::string id;
  Time at{};
};
BOOST_DESCRIBE_STRUCT(SetEchoOKParams, (), (id, at))

inline constexpr Exec<SetEchoOKParams> SetEchoOK{R"sql(-- name: SetEchoOK :exec
UPDATE edge_placements SET echo_fails = 0, echo_ok_at = $2 WHERE id = $1
)sql"};

struct SupersedeProbeCertsParams {
  std::string org_id;
  std::string fp;
};
BOOST_DESCRIBE_STRUCT(SupersedeProbeCertsParams, (), (org_id, fp))

// The org's live probe certificates other than the new one.
inline constexpr Exec<SupersedeProbeCertsParams> SupersedeProbeCerts{
    R"sql(-- name: SupersedeProbeCerts :exec
UPDATE issued_certs SET state = 'superseded'
WHERE org_id = $1 AND issuance_path = 'probe' AND state = 'live' AND fp <> $2
)sql"};

}  // namespace korvel::store::db
