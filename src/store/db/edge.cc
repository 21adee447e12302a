// The typed functions of store/db/edge.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/edge.h"

#include "store/db/edge_sql.h"

namespace korvel::store::db {

// Only placements with an enrolled device are read, which is why device_id is a plain string here
// but optional in PlacementRow.
Result<std::vector<EdgePlacedRow>> ListEdgePlaced(const Context& ctx, DBTX& db,
                                                  const std::string& args) {
  return Do(ctx, db, sql::ListEdgePlaced, args);
}

// Shares EdgeHostRow with ListEdgeHostRows, so a change to the row's fields has to be made in both
// statements.
Result<EdgeHostRow> GetEdgeHostRow(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetEdgeHostRow, args);
}

Result<std::vector<EdgeHostRow>> ListEdgeHostRows(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::ListEdgeHostRows);
}

// The row's last_report is not among the parameters, so callers cannot set it. An empty org_id
// stands for a host without an org.
Status UpsertEdgeHost(const Context& ctx, DBTX& db, const UpsertEdgeHostParams& args) {
  return Do(ctx, db, sql::UpsertEdgeHost, args);
}

// These rows carry the placement code itself, while PlacementRow has only its hash and expiry.
Result<std::vector<HostPlacementRow>> ListHostPlacements(const Context& ctx, DBTX& db,
                                                         const std::string& args) {
  return Do(ctx, db, sql::ListHostPlacements, args);
}

// There is no org argument: the scope of the transaction decides which placements come back.
Result<std::vector<PlacementRow>> ListPlacementRows(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::ListPlacementRows);
}

// Call this inside the transaction that will change the rows. The locks last only as long as it
// does, and a decision based on ListOrgPlacements alone can be stale by the time it is written.
Result<std::vector<PlacementRow>> LockOrgPlacements(const Context& ctx, DBTX& db,
                                                    const std::string& args) {
  return Do(ctx, db, sql::LockOrgPlacements, args);
}

Result<std::vector<PlacementRow>> ListOrgPlacements(const Context& ctx, DBTX& db,
                                                    const std::string& args) {
  return Do(ctx, db, sql::ListOrgPlacements, args);
}

// Grants are judged at the time passed in, and one whose not_after equals that time is not
// counted. Use the same time for the rest of the pass so that its decisions agree.
Result<ReconcileOrgRow> GetReconcileOrg(const Context& ctx, DBTX& db,
                                        const ReconcileOrgParams& args) {
  return Do(ctx, db, sql::GetReconcileOrg, args);
}

// A host's ports are shared between orgs, so a free port must be chosen against this whole list
// and not just the org's own placements. InsertEdgePort then records the choice.
Result<std::vector<int64_t>> ListHostPorts(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ListHostPorts, args);
}

Status InsertEdgePort(const Context& ctx, DBTX& db, const EdgePortParams& args) {
  return Do(ctx, db, sql::InsertEdgePort, args);
}

Status DeleteEdgePort(const Context& ctx, DBTX& db, const DeleteEdgePortParams& args) {
  return Do(ctx, db, sql::DeleteEdgePort, args);
}

// The parameters hold neither a device nor a code: the code is stored later through
// SetPlacementCode.
Status InsertPlacement(const Context& ctx, DBTX& db, const InsertPlacementParams& args) {
  return Do(ctx, db, sql::InsertPlacement, args);
}

// Leaves used codes as they are; RevokePlacementCodes is the one that takes those too.
Status RevokeUnusedPlacementCodes(const Context& ctx, DBTX& db, const PlacementKey& args) {
  return Do(ctx, db, sql::RevokeUnusedPlacementCodes, args);
}

Status RevokePlacementCodes(const Context& ctx, DBTX& db, const PlacementKey& args) {
  return Do(ctx, db, sql::RevokePlacementCodes, args);
}

// Takes only the hash, together with the kind, name and host the code is bound to. The readable
// code goes to the placement through SetPlacementCode.
Status InsertPlacementCode(const Context& ctx, DBTX& db, const InsertPlacementCodeParams& args) {
  return Do(ctx, db, sql::InsertPlacementCode, args);
}

// The code, its hash and its expiry are passed together and must describe the same code, as
// different reads return different parts of them.
Status SetPlacementCode(const Context& ctx, DBTX& db, const SetPlacementCodeParams& args) {
  return Do(ctx, db, sql::SetPlacementCode, args);
}

Status ResetPlacementDevice(const Context& ctx, DBTX& db, const PlacementKey& args) {
  return Do(ctx, db, sql::ResetPlacementDevice, args);
}

Status DeletePlacement(const Context& ctx, DBTX& db, const PlacementKey& args) {
  return Do(ctx, db, sql::DeletePlacement, args);
}

// Pass the placement's id, not the id of its enrolled device, even though the leases keep it in
// device_id.
Status DeletePlacementLeases(const Context& ctx, DBTX& db, const PlacementKey& args) {
  return Do(ctx, db, sql::DeletePlacementLeases, args);
}

// The time comes from the caller; ClearPlacementLive needs none.
Status MarkPlacementLive(const Context& ctx, DBTX& db, const PlacementAtParams& args) {
  return Do(ctx, db, sql::MarkPlacementLive, args);
}

Status ClearPlacementLive(const Context& ctx, DBTX& db, const PlacementKey& args) {
  return Do(ctx, db, sql::ClearPlacementLive, args);
}

// Takes the sequence number itself, not an increment: a caller that read 4 passes 5. Read it under
// LockOrgPlacements, or two requests can both write 5.
Status SetPlacementRestart(const Context& ctx, DBTX& db, const SetRestartSeqParams& args) {
  return Do(ctx, db, sql::SetPlacementRestart, args);
}

// With the newest first, the front is the latest request and the back the oldest one still inside
// the window.
Result<std::vector<Time>> OrgRoleRestartTimes(const Context& ctx, DBTX& db,
                                              const OrgRestartTimesParams& args) {
  return Do(ctx, db, sql::OrgRoleRestartTimes, args);
}

Result<RolloutRow> GetRunningRollout(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::GetRunningRollout);
}

Result<RolloutRow> GetRollout(const Context& ctx, DBTX& db, const int64_t& args) {
  return Do(ctx, db, sql::GetRollout, args);
}

Result<RolloutRow> GetLatestRollout(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::GetLatestRollout);
}

Result<std::vector<RolloutRow>> ListRolloutRows(const Context& ctx, DBTX& db) {
  return Do(ctx, db, sql::ListRolloutRows);
}

// Returns the stored row because the id, state and times are not the caller's to give; EndRollout
// later needs that id.
Result<RolloutRow> InsertRollout(const Context& ctx, DBTX& db, const InsertRolloutParams& args) {
  return Do(ctx, db, sql::InsertRollout, args);
}

Status EndRollout(const Context& ctx, DBTX& db, const EndRolloutParams& args) {
  return Do(ctx, db, sql::EndRollout, args);
}

// Goes by digest and not by rollout id, so two rollouts of the same digest share these counts.
Result<RolloutCountsRow> RolloutCounts(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::RolloutCounts, args);
}

// Moving a placement from image A to B leaves B current and A previous, which is what lets
// RepinPlacement go back to A. A second move to C makes B the previous image, and A is no longer
// kept.
Status MovePlacement(const Context& ctx, DBTX& db, const MovePlacementParams& args) {
  return Do(ctx, db, sql::MovePlacement, args);
}

Status SettlePlacement(const Context& ctx, DBTX& db, const PlacementKey& args) {
  return Do(ctx, db, sql::SettlePlacement, args);
}

Status RepinPlacement(const Context& ctx, DBTX& db, const RepinPlacementParams& args) {
  return Do(ctx, db, sql::RepinPlacement, args);
}

// The address is passed as a parsed IPAddr, so one argument serves both families.
Result<bool> IsEdgeHostAddr(const Context& ctx, DBTX& db, const IPAddr& args) {
  return Do(ctx, db, sql::IsEdgeHostAddr, args);
}

// The fixed id order keeps two transactions that lock the same devices from each holding what the
// other waits for.
Result<std::vector<std::string>> LockDevicesNamed(const Context& ctx, DBTX& db,
                                                  const DeviceNameParams& args) {
  return Do(ctx, db, sql::LockDevicesNamed, args);
}

// The id is that of the device being asked about, which is left out of the result.
Result<std::vector<std::string>> ListPredecessors(const Context& ctx, DBTX& db,
                                                  const PredecessorsParams& args) {
  return Do(ctx, db, sql::ListPredecessors, args);
}

Result<std::vector<SiteRelayRow>> ListSiteRelays(const Context& ctx, DBTX& db,
                                                 const std::string& args) {
  return Do(ctx, db, sql::ListSiteRelays, args);
}

Status DeletePendingSiteRelay(const Context& ctx, DBTX& db, const SiteRelayNameParams& args) {
  return Do(ctx, db, sql::DeletePendingSiteRelay, args);
}

// The row has a name but no device yet; BindPendingSiteRelay gives it one.
Status InsertPendingSiteRelay(const Context& ctx, DBTX& db,
                              const InsertPendingSiteRelayParams& args) {
  return Do(ctx, db, sql::InsertPendingSiteRelay, args);
}

// The result is a row count: 0 means that no pending row had the name, and the device has no relay
// row from this call.
Result<int64_t> BindPendingSiteRelay(const Context& ctx, DBTX& db,
                                     const BindSiteRelayParams& args) {
  return Do(ctx, db, sql::BindPendingSiteRelay, args);
}

// Works on a row already bound to an older device, where BindPendingSiteRelay takes a pending one.
// The device in args is the one that receives the row.
Result<int64_t> HandOverSiteRelay(const Context& ctx, DBTX& db, const BindSiteRelayParams& args) {
  return Do(ctx, db, sql::HandOverSiteRelay, args);
}

// The id is used only when a new row is made; a device that already has a row keeps it.
Status UpsertSiteRelayAddr(const Context& ctx, DBTX& db, const UpsertSiteRelayParams& args) {
  return Do(ctx, db, sql::UpsertSiteRelayAddr, args);
}

// Finds the row by device, so a pending declaration is out of its reach and needs
// DeletePendingSiteRelay.
Status DeleteSiteRelayOf(const Context& ctx, DBTX& db, const SiteRelayDeviceParams& args) {
  return Do(ctx, db, sql::DeleteSiteRelayOf, args);
}

}  // namespace korvel::store::db
