/*
 * Database rows for edge hosts and placements become the EdgeHost and PlacedInstance records that
 * callers use. Both host reads share one conversion, and the listing of an org's instances fetches
 * the host of each placement through GetEdgeHost. Every query runs on the connection or
 * transaction the caller passes in.
 */
#include "core/edge/placement.h"

#include <fmt/format.h>

#include <cctype>

#include "base/ids.h"
#include "base/json.h"
#include "protocol/records.h"
#include "store/db/edge.h"
#include "store/db/models_devices.h"

namespace korvel::core {

namespace db = store::db;

namespace placement {

// The stored instance list; one that doesn't decode reads as none, as a
// host's last report is advisory here.
std::vector<protocol::EdgeInstanceInfo> instancesOf(const json::RawJson& stored) {
  std::vector<protocol::EdgeInstanceInfo> out;
  // Returns a new empty list rather than out, which a failed decode may have partly filled.
  if (!json::Unmarshal(stored.text, &out)) return {};
  return out;
}

// Takes the row by value so its strings can be moved out. A null public address leaves the
// matching field unset instead of an empty string.
EdgeHost hostOf(db::EdgeHostRow r) {
  EdgeHost h{.Device = std::move(r.device_id),
             .Org = r.org_id.Text(),
             .Kid = std::move(r.kid),
             .Role = r.role,
             .PortLo = r.port_lo,
             .PortHi = r.port_hi,
             .Capacity = r.cap,
             .MemPct = r.mem_pct,
             .Instances = instancesOf(r.instances),
             .LastReport = r.last_report};
  if (r.public_v4) h.PublicV4 = r.public_v4->String();
  if (r.public_v6) h.PublicV6 = r.public_v6->String();
  return h;
}

}  // namespace placement

Result<EdgeHost> GetEdgeHost(const Context& ctx, store::DBTX& q, const DeviceID& device) {
  return placement::hostOf(KORVEL_TRY(db::GetEdgeHostRow(ctx, q, device)));
}

Result<std::vector<EdgeHost>> ListEdgeHosts(const Context& ctx, store::DBTX& q) {
  std::vector<EdgeHost> out;
  for (db::EdgeHostRow& r : KORVEL_TRY(db::ListEdgeHostRows(ctx, q)))
    out.push_back(placement::hostOf(std::move(r)));
  return out;
}

std::string PlacementName(std::string_view kind, std::string_view handle,
                          std::string_view host_id) {
  // A host id of 8 characters or fewer is used whole. For "relay", "acme" and "dev_01ABCDEFGH" the
  // tail is "ABCDEFGH" and the name "relay-acme-abcdefgh".
  std::string_view tail = host_id.size() > 8 ? host_id.substr(host_id.size() - 8) : host_id;
  std::string out = fmt::format("{}-{}-{}", kind, handle, tail);
  // Lowers the tail only; kind and handle keep their case. The cast to unsigned char is required
  // because tolower is undefined for negative values.
  for (size_t i = out.size() - tail.size(); i < out.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

Result<std::map<std::string, PlacedInstance>> placedInstances(const Context& ctx, store::DBTX& q,
                                                              const OrgID& org_id) {
  std::map<std::string, PlacedInstance> out;
  for (db::EdgePlacedRow& r : KORVEL_TRY(db::ListEdgePlaced(ctx, q, org_id))) {
    // One host read per placement, so two placements on one host read it twice. A host that cannot
    // be read fails the whole call rather than dropping the entry.
    EdgeHost host =
        KORVEL_TRY(GetEdgeHost(ctx, q, KORVEL_TRY(ids::Known<DeviceID>("host id", r.host_id))));
    // The row's id is moved out, but device_id is left intact, as it is the map key.
    out[r.device_id] = PlacedInstance{.PlacementID = std::move(r.id),
                                      .Kind = r.kind,
                                      .Port = r.port,
                                      .Host = std::move(host),
                                      .LiveSince = r.live_since,
                                      .ProbeOKSince = r.probe_ok_since};
  }
  return out;
}

}  // namespace korvel::core
