// The edge plane's reads and the site relays' statements on the core: an org's
// enrolled placements and their hosts, whether an address is an edge host's,
// and the site_relays rows from declaration (pending, by name) to the device's
// end (bound). Each statement is one typed function, written at build time from
// its text in edge_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/device_state.h"
#include "base/encoding.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/org_status.h"
#include "base/placement_kind.h"
#include "base/rollout_state.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

namespace korvel::store::db {

// One placement of the org that has an enrolled device.
struct EdgePlacedRow {
  std::string device_id;
  std::string id;
  PlacementKind kind{};
  int64_t port = 0;
  std::string host_id;
  std::optional<Time> live_since;
  std::optional<Time> probe_ok_since;
};
BOOST_DESCRIBE_STRUCT(EdgePlacedRow, (),
                      (device_id, id, kind, port, host_id, live_since, probe_ok_since))

Result<std::vector<EdgePlacedRow>> ListEdgePlaced(const Context& ctx, DBTX& db, const OrgID& args);

// One edge host row as the reads take it.
struct EdgeHostRow {
  std::string device_id;
  OrgID org_id;
  std::string kid;
  DeviceKind role{};  // lighthouse or relay
  std::optional<IPAddr> public_v4;
  std::optional<IPAddr> public_v6;
  int64_t port_lo = 0;
  int64_t port_hi = 0;
  int64_t cap = 0;
  int64_t mem_pct = 0;
  json::RawJson instances;
  Time last_report{};
};
BOOST_DESCRIBE_STRUCT(EdgeHostRow, (),
                      (device_id, org_id, kid, role, public_v4, public_v6, port_lo, port_hi, cap,
                       mem_pct, instances, last_report))

Result<EdgeHostRow> GetEdgeHostRow(const Context& ctx, DBTX& db, const DeviceID& args);

Result<std::vector<EdgeHostRow>> ListEdgeHostRows(const Context& ctx, DBTX& db);

struct UpsertEdgeHostParams {
  std::string device_id;
  EmptyIfNone<OrgID> org_id;
  std::string kid;
  std::string role;
  std::optional<IPAddr> public_v4;
  std::optional<IPAddr> public_v6;
  int64_t port_lo = 0;
  int64_t port_hi = 0;
  int64_t cap = 0;
  int64_t mem_pct = 0;
  json::RawJson instances;
};
BOOST_DESCRIBE_STRUCT(UpsertEdgeHostParams, (),
                      (device_id, org_id, kid, role, public_v4, public_v6, port_lo, port_hi, cap,
                       mem_pct, instances))

// A repeat report keeps the row's org and key id.
Status UpsertEdgeHost(const Context& ctx, DBTX& db, const UpsertEdgeHostParams& args);

// One placement of a host as its placement document shows it.
struct HostPlacementRow {
  std::string id;
  OrgID org_id;
  std::string kind;
  std::string name;
  IPAddr v6_addr;
  std::optional<IPAddr> v4_addr;
  int64_t port = 0;
  std::string image;
  std::string code;
  int64_t restart_seq = 0;
};
BOOST_DESCRIBE_STRUCT(HostPlacementRow, (),
                      (id, org_id, kind, name, v6_addr, v4_addr, port, image, code, restart_seq))

Result<std::vector<HostPlacementRow>> ListHostPlacements(const Context& ctx, DBTX& db,
                                                         const std::string& args);

// --- the placement reconciler's rows -------------------------------------

// One placement as the reconciler, the rollout, the restarts and the views
// read it.
struct PlacementRow {
  std::string id;
  OrgID org_id;
  std::string host_id;
  PlacementKind kind{};
  std::string name;
  std::string image;
  PlacementRollout rollout_state{};
  std::optional<std::string> prev_image;
  int64_t port = 0;
  std::optional<std::string> device_id;
  std::optional<Bytes> code_hash;
  std::optional<Time> code_expires;
  std::optional<Time> rollout_at;
  std::optional<double> rollout_baseline;
  Time created_at{};
  std::optional<Time> live_since;
  int64_t restart_seq = 0;
  std::optional<Time> restart_requested_at;
  IPAddr v6_addr;
  int64_t probe_fails = 0;
};
BOOST_DESCRIBE_STRUCT(PlacementRow, (),
                      (id, org_id, host_id, kind, name, image, rollout_state, prev_image, port,
                       device_id, code_hash, code_expires, rollout_at, rollout_baseline, created_at,
                       live_since, restart_seq, restart_requested_at, v6_addr, probe_fails))

// Every placement the transaction sees, by id.
Result<std::vector<PlacementRow>> ListPlacementRows(const Context& ctx, DBTX& db);

// The org's own placements by id, locked until the transaction ends.
Result<std::vector<PlacementRow>> LockOrgPlacements(const Context& ctx, DBTX& db,
                                                    const std::string& args);

Result<std::vector<PlacementRow>> ListOrgPlacements(const Context& ctx, DBTX& db,
                                                    const OrgID& args);

// The org as the reconciler reads it, with how many of its grants are live
// at a time (active, not_after after it) and its stored hosted_relay.
struct ReconcileOrgRow {
  std::string handle;
  OrgStatus status{};
  std::string render_profile;
  IPPrefix v6_prefix;
  std::optional<IPPrefix> v4_prefix;
  int64_t grants = 0;
  std::optional<std::string> hosted_relay;  // the stored value's JSON text
};
BOOST_DESCRIBE_STRUCT(ReconcileOrgRow, (),
                      (handle, status, render_profile, v6_prefix, v4_prefix, grants, hosted_relay))

Result<ReconcileOrgRow> GetReconcileOrg(const Context& ctx, DBTX& db, const OrgAndTime& args);

// Every port taken on the host, of every org.
Result<std::vector<int64_t>> ListHostPorts(const Context& ctx, DBTX& db, const std::string& args);

struct EdgePortParams {
  std::string host;
  int64_t port = 0;
  EmptyIfNone<OrgID> org_id;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(EdgePortParams, (), (host, port, org_id, kind))

Status InsertEdgePort(const Context& ctx, DBTX& db, const EdgePortParams& args);

struct DeleteEdgePortParams {
  OrgID org_id;
  std::string host;
  int64_t port = 0;
};
BOOST_DESCRIBE_STRUCT(DeleteEdgePortParams, (), (org_id, host, port))

Status DeleteEdgePort(const Context& ctx, DBTX& db, const DeleteEdgePortParams& args);

struct InsertPlacementParams {
  std::string id;
  OrgID org_id;
  std::string host_id;
  std::string kind;
  std::string name;
  int64_t port = 0;
  IPAddr v6_addr;
  std::optional<IPAddr> v4_addr;
  std::string image;
};
BOOST_DESCRIBE_STRUCT(InsertPlacementParams, (),
                      (id, org_id, host_id, kind, name, port, v6_addr, v4_addr, image))

Status InsertPlacement(const Context& ctx, DBTX& db, const InsertPlacementParams& args);

// Every unused placement code of the placement is revoked.
Status RevokeUnusedPlacementCodes(const Context& ctx, DBTX& db, const OrgAndId& args);

// Every placement code of the placement, used or not.
Status RevokePlacementCodes(const Context& ctx, DBTX& db, const OrgAndId& args);

struct InsertPlacementCodeParams {
  Bytes hash;
  OrgID org_id;
  std::string created_by;
  Time expires_at{};
  std::string bound_kind;
  std::string bound_name;
  std::string bound_host;
  std::string placement_id;
};
BOOST_DESCRIBE_STRUCT(InsertPlacementCodeParams, (),
                      (hash, org_id, created_by, expires_at, bound_kind, bound_name, bound_host,
                       placement_id))

Status InsertPlacementCode(const Context& ctx, DBTX& db, const InsertPlacementCodeParams& args);

struct SetPlacementCodeParams {
  OrgID org_id;
  std::string id;
  std::string code;
  Bytes code_hash;
  Time code_expires{};
};
BOOST_DESCRIBE_STRUCT(SetPlacementCodeParams, (), (org_id, id, code, code_hash, code_expires))

Status SetPlacementCode(const Context& ctx, DBTX& db, const SetPlacementCodeParams& args);

// A re-placed placement waits for a new device.
Status ResetPlacementDevice(const Context& ctx, DBTX& db, const OrgAndId& args);

Status DeletePlacement(const Context& ctx, DBTX& db, const OrgAndId& args);

// The address leases a placement owns (its id stands in device_id).
Status DeletePlacementLeases(const Context& ctx, DBTX& db, const OrgAndId& args);

struct PlacementAtParams {
  OrgID org_id;
  std::string id;
  Time at{};
};
BOOST_DESCRIBE_STRUCT(PlacementAtParams, (), (org_id, id, at))

Status MarkPlacementLive(const Context& ctx, DBTX& db, const PlacementAtParams& args);

Status ClearPlacementLive(const Context& ctx, DBTX& db, const OrgAndId& args);

struct SetRestartSeqParams {
  OrgID org_id;
  std::string id;
  int64_t restart_seq = 0;
  Time at{};
};
BOOST_DESCRIBE_STRUCT(SetRestartSeqParams, (), (org_id, id, restart_seq, at))

Status SetPlacementRestart(const Context& ctx, DBTX& db, const SetRestartSeqParams& args);

// The times of the org's restart requests by its own people (neither the
// operator nor the system) since a time, newest first.
struct OrgRestartTimesParams {
  OrgID org_id;
  Time since{};
};
BOOST_DESCRIBE_STRUCT(OrgRestartTimesParams, (), (org_id, since))

Result<std::vector<Time>> OrgRoleRestartTimes(const Context& ctx, DBTX& db,
                                              const OrgRestartTimesParams& args);

// --- rollouts ----------------------------------------------------------------

struct RolloutRow {
  int64_t id = 0;
  std::string digest;
  RolloutState state{};
  int64_t batch = 0;
  std::string started_by;
  std::string detail;
  Time created_at{};
  Time updated_at{};
};
BOOST_DESCRIBE_STRUCT(RolloutRow, (),
                      (id, digest, state, batch, started_by, detail, created_at, updated_at))

Result<RolloutRow> GetRunningRollout(const Context& ctx, DBTX& db);

Result<RolloutRow> GetRollout(const Context& ctx, DBTX& db, const int64_t& args);

Result<RolloutRow> GetLatestRollout(const Context& ctx, DBTX& db);

Result<std::vector<RolloutRow>> ListRolloutRows(const Context& ctx, DBTX& db);

struct InsertRolloutParams {
  std::string digest;
  int64_t batch = 0;
  std::string started_by;
};
BOOST_DESCRIBE_STRUCT(InsertRolloutParams, (), (digest, batch, started_by))

Result<RolloutRow> InsertRollout(const Context& ctx, DBTX& db, const InsertRolloutParams& args);

struct EndRolloutParams {
  int64_t id = 0;
  RolloutState state{};
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(EndRolloutParams, (), (id, state, detail))

// The rollout ends, and so does every release mark tied to it.
Status EndRollout(const Context& ctx, DBTX& db, const EndRolloutParams& args);

// The progress counts of a digest over every placement.
struct RolloutCountsRow {
  int64_t total = 0;
  int64_t done = 0;
  int64_t in_flight = 0;
  std::optional<Time> oldest;
};
BOOST_DESCRIBE_STRUCT(RolloutCountsRow, (), (total, done, in_flight, oldest))

Result<RolloutCountsRow> RolloutCounts(const Context& ctx, DBTX& db, const std::string& args);

// The placement's rollout updates, each with (org id, placement id) first.
struct MovePlacementParams {
  OrgID org_id;
  std::string id;
  std::string image;
  PlacementRollout state{};
  std::optional<Time> at;
  std::optional<double> baseline;
};
BOOST_DESCRIBE_STRUCT(MovePlacementParams, (), (org_id, id, image, state, at, baseline))

// The current image is kept as the previous one; a direct move keeps the
// move time and baseline as they were.
Status MovePlacement(const Context& ctx, DBTX& db, const MovePlacementParams& args);

Status SettlePlacement(const Context& ctx, DBTX& db, const OrgAndId& args);

struct RepinPlacementParams {
  OrgID org_id;
  std::string id;
  PlacementRollout state{};
};
BOOST_DESCRIBE_STRUCT(RepinPlacementParams, (), (org_id, id, state))

// Back to the previous image where one is kept.
Status RepinPlacement(const Context& ctx, DBTX& db, const RepinPlacementParams& args);

// Some edge host declares the address as its public IPv4 or IPv6 address.
Result<bool> IsEdgeHostAddr(const Context& ctx, DBTX& db, const IPAddr& args);

// --- site-node latches ------------------------------------------------------

struct DeviceNameParams {
  OrgID org_id;
  std::string kind;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(DeviceNameParams, (), (org_id, kind, name))

// Every device of the org of that kind and name, locked in id order.
Result<std::vector<std::string>> LockDevicesNamed(const Context& ctx, DBTX& db,
                                                  const DeviceNameParams& args);

struct PredecessorsParams {
  OrgID org_id;
  std::string id;
  std::string kind;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(PredecessorsParams, (), (org_id, id, kind, name))

// The org's other devices of the kind and name that are still around.
Result<std::vector<std::string>> ListPredecessors(const Context& ctx, DBTX& db,
                                                  const PredecessorsParams& args);

// One bound site relay row as read.
struct SiteRelayRow {
  std::string id;
  std::string device_id;
  std::string public_addr;
  std::optional<Time> probe_ok_since;
  int64_t probe_passes = 0;
  int64_t probe_fails = 0;
};
BOOST_DESCRIBE_STRUCT(SiteRelayRow, (),
                      (id, device_id, public_addr, probe_ok_since, probe_passes, probe_fails))

Result<std::vector<SiteRelayRow>> ListSiteRelays(const Context& ctx, DBTX& db, const OrgID& args);

Status DeletePendingSiteRelay(const Context& ctx, DBTX& db, const OrgAndName& args);

struct InsertPendingSiteRelayParams {
  std::string id;
  OrgID org_id;
  std::string name;
  std::string public_addr;
};
BOOST_DESCRIBE_STRUCT(InsertPendingSiteRelayParams, (), (id, org_id, name, public_addr))

Status InsertPendingSiteRelay(const Context& ctx, DBTX& db,
                              const InsertPendingSiteRelayParams& args);

struct BindSiteRelayParams {
  OrgID org_id;
  std::string name;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(BindSiteRelayParams, (), (org_id, name, device_id))

// The pending row of the name becomes the device's.
Result<int64_t> BindPendingSiteRelay(const Context& ctx, DBTX& db, const BindSiteRelayParams& args);

// The row of the newest other relay device of that name that is still
// around (active, pending or dormant) moves to the device with a fresh
// probe state: a re-enrolled relay keeps its declared address.
Result<int64_t> HandOverSiteRelay(const Context& ctx, DBTX& db, const BindSiteRelayParams& args);

struct UpsertSiteRelayParams {
  std::string id;
  OrgID org_id;
  DeviceID device_id;
  std::string public_addr;
};
BOOST_DESCRIBE_STRUCT(UpsertSiteRelayParams, (), (id, org_id, device_id, public_addr))

// A new bound row, or the device's row with the new address and a fresh
// probe state; the same address leaves the row alone.
Status UpsertSiteRelayAddr(const Context& ctx, DBTX& db, const UpsertSiteRelayParams& args);

Status DeleteSiteRelayOf(const Context& ctx, DBTX& db, const OrgDevice& args);

}  // namespace korvel::store::db
