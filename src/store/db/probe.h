// The outside probe's statements: the stored probe state of an org's hosted
// placements, and the recording of each probe on a placement or a site relay,
// the echo streaks of hosted lighthouses, and the supersede of an org's older
// probe certificates. Org tables, read and written in org transactions. Each
// statement is one typed function, written at build time from its text in
// probe_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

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

Result<std::vector<PlacementProbeState>> ListPlacementProbeState(const Context& ctx, DBTX& db,
                                                                 const std::string& args);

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

Result<int64_t> RecordPlacementProbe(const Context& ctx, DBTX& db,
                                     const RecordPlacementProbeParams& args);

struct RecordSiteRelayProbeParams {
  OrgID org_id;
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
Result<int64_t> RecordSiteRelayProbe(const Context& ctx, DBTX& db,
                                     const RecordSiteRelayProbeParams& args);

struct SetEchoFailsParams {
  std::string id;
  int64_t echo_fails = 0;
};
BOOST_DESCRIBE_STRUCT(SetEchoFailsParams, (), (id, echo_fails))

Status SetEchoFails(const Context& ctx, DBTX& db, const SetEchoFailsParams& args);

struct SetEchoOKParams {
  std::string id;
  Time at{};
};
BOOST_DESCRIBE_STRUCT(SetEchoOKParams, (), (id, at))

Status SetEchoOK(const Context& ctx, DBTX& db, const SetEchoOKParams& args);

// The org's live probe certificates other than the new one.
Status SupersedeProbeCerts(const Context& ctx, DBTX& db, const OrgAndFp& args);

}  // namespace korvel::store::db
