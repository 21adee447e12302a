#include "core/edge/edge_hosts.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "base/ip.h"
#include "base/json.h"
#include "core/core.h"
#include "core/org/trust.h"
#include "protocol/answers.h"
#include "protocol/edge_report.h"
#include "protocol/placement.h"
#include "protocol/records.h"
#include "store/db/edge.h"
#include "store/db/models_devices.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace edge_hosts {

namespace db = store::db;

Error denied(std::string_view reason) {
  return protocol::Errf(protocol::kCodePolicyDenied, "{}", reason);
}

std::optional<IPAddr> addrOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Result<IPAddr> a = IPAddr::Parse(text);
  if (!a) return std::nullopt;  // the report check has validated it
  return *a;
}

// The org's anchor key id, read once per org per render.
class anchors {
 public:
  anchors(Core& c, const Context& ctx) : c_(c), ctx_(ctx) {}
  Result<std::string> of(const std::string& org) {
    if (auto it = kid_.find(org); it != kid_.end()) return it->second;
    std::string kid;
    KORVEL_TRY(c_.DB->InOrg(ctx_, org, [&](store::Tx& tx) -> Status {
      CurrentTrust t = KORVEL_TRY(currentTrust(ctx_, tx));
      kid = t.doc.anchor.kid;
      return Ok();
    }));
    kid_[org] = kid;
    return kid;
  }

 private:
  Core& c_;
  const Context& ctx_;
  std::map<std::string, std::string> kid_;
};

}  // namespace edge_hosts

Status RecordEdgeHost(Core& c, const Context& ctx, store::Tx& tx,
                      const protocol::EdgeHostReport* report, const store::db::Device& d) {
  using namespace edge_hosts;
  if (!report) return Ok();
  if (d.kind != DeviceKind::kEdgeHost) return Fail(denied("only an edge host reports edge_host"));
  if (Status st = protocol::Check(*report); !st) return Fail(denied(st.error().text()));
  db::Org org = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
  if (c.EdgeOrg.empty() || org.handle != c.EdgeOrg)
    return Fail(denied("edge hosts belong to the instance's edge operator org"));
  return db::UpsertEdgeHost(ctx, tx,
                            {.device_id = d.id,
                             .org_id = tx.OrgID,
                             .kid = d.kid,
                             .role = report->role,
                             .public_v4 = addrOf(report->public_v4),
                             .public_v6 = addrOf(report->public_v6),
                             .port_lo = report->port_lo,
                             .port_hi = report->port_hi,
                             .cap = report->cap,
                             .mem_pct = report->mem_pct,
                             .instances = {json::Marshal(report->instances)}});
}

Result<Bytes> renderPlacementDoc(Core& c, const Context& ctx, store::Tx& tx,
                                 const std::vector<std::string>& caps, const store::db::Device& d) {
  using namespace edge_hosts;
  bool restarts = std::find(caps.begin(), caps.end(), "edge.restart.v1") != caps.end();
  protocol::PlacementDoc doc{.host = d.id};
  anchors anchor(c, ctx);
  for (db::HostPlacementRow& r : KORVEL_TRY(db::ListHostPlacements(ctx, tx, d.id))) {
    protocol::Placement p{.id = std::move(r.id),
                          .org = r.org_id.Text(),
                          .kind = std::move(r.kind),
                          .name = std::move(r.name),
                          .addr = r.v6_addr.String(),
                          .port = r.port,
                          .image = std::move(r.image),
                          .code = std::move(r.code),
                          .restart_seq = restarts ? r.restart_seq : 0};
    if (r.v4_addr) p.v4_addr = r.v4_addr->String();
    if (!p.code.empty()) {
      Result<std::string> kid = anchor.of(p.org);
      if (!kid)
        return Fail(
            Error::Prefix(fmt::format("core: placement {}: org anchor", p.id), kid.error()));
      if (kid->empty())
        return Fail(
            fmt::format("core: placement {}: org {} has no current trust doc", p.id, p.org));
      p.anchor = *kid;
    }
    doc.placements.push_back(std::move(p));
  }
  std::sort(doc.placements.begin(), doc.placements.end(),
            [](const protocol::Placement& a, const protocol::Placement& b) { return a.id < b.id; });
  return ToBytes(json::Marshal(doc));
}

}  // namespace korvel::core
