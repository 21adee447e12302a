#include "core/edge/placement.h"

#include <boost/json.hpp>

#include "base/json.h"
#include "protocol/records.h"
#include "store/db/core_edge.h"
#include "store/db/models_devices.h"

namespace korvel::core {

namespace db = store::db;

namespace placement {

// The number of entries of the stored instance list; a list that doesn't
// decode counts as none, as a host's last report is advisory here.
int64_t instanceCount(const json::RawJson& instances) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(instances.text, ec);
  if (ec || !v.is_array()) return 0;
  return static_cast<int64_t>(v.as_array().size());
}

}  // namespace placement

Result<EdgeHost> GetEdgeHost(const Context& ctx, store::DBTX& q, std::string_view device_id) {
  db::EdgeHostRow r = KORVEL_TRY(db::Do(ctx, q, db::GetEdgeHostRow, std::string(device_id)));
  EdgeHost h{.Device = std::move(r.device_id),
             .Org = std::move(r.org_id),
             .Kid = std::move(r.kid),
             .Role = std::move(r.role),
             .PortLo = r.port_lo,
             .PortHi = r.port_hi,
             .Capacity = r.cap,
             .MemPct = r.mem_pct,
             .Instances = placement::instanceCount(r.instances),
             .LastReport = r.last_report};
  if (r.public_v4) h.PublicV4 = r.public_v4->String();
  if (r.public_v6) h.PublicV6 = r.public_v6->String();
  return h;
}

Result<std::map<std::string, PlacedInstance>> placedInstances(const Context& ctx, store::DBTX& q,
                                                              std::string_view org_id) {
  std::map<std::string, PlacedInstance> out;
  for (db::EdgePlacedRow& r : KORVEL_TRY(db::Do(ctx, q, db::ListEdgePlaced, std::string(org_id)))) {
    EdgeHost host = KORVEL_TRY(GetEdgeHost(ctx, q, r.host_id));
    out[r.device_id] = PlacedInstance{.PlacementID = std::move(r.id),
                                      .Kind = std::move(r.kind),
                                      .Port = r.port,
                                      .Host = std::move(host),
                                      .LiveSince = r.live_since,
                                      .ProbeOKSince = r.probe_ok_since};
  }
  return out;
}

std::vector<std::string> EdgeUnderlay(const std::map<std::string, PlacedInstance>& placed,
                                      const db::Device& d) {
  if (auto it = placed.find(d.id); it != placed.end())
    return it->second.Host.Underlay(it->second.Port);
  protocol::Health h;
  if (d.health.text.empty() || !json::Unmarshal(d.health.text, &h)) return {};
  return h.lan_addrs;
}

}  // namespace korvel::core
