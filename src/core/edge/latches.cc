/*
 * Check-in reports pass through a set of guards here, and then one update tries to set the
 * device's live mark. The count that update returns decides whether the bump and the audit line
 * follow. The gateway path adds a lock on same-name rows, a fresh read and the decommissioning of
 * predecessors between those steps; the relay path needs none of them. A guard that fails ends the
 * call with Ok, so a report that does not qualify is not an error to the caller.
 */
#include "core/edge/latches.h"

#include <boost/describe.hpp>
#include <optional>
#include <utility>

#include "base/doc_kind.h"
#include "base/ids.h"
#include "base/json_impl.h"
#include "core/fleet/devices.h"
#include "core/service/audit.h"
#include "protocol/records.h"
#include "store/db/devices.h"
#include "store/db/edge.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::core {

namespace latches {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;

// replaced stays unset when there was nothing to replace, and the audit detail then shows null.
struct gatewayDetail {
  std::string name;
  std::optional<std::vector<std::string>> replaced;
};
BOOST_DESCRIBE_STRUCT(gatewayDetail, (), (name, replaced))
struct relayDetail {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(relayDetail, (), (name))
struct decommissionDetail {
  std::string replaced_by, name;
};
BOOST_DESCRIBE_STRUCT(decommissionDetail, (), (replaced_by, name))

bool configApplied(const protocol::Health& h) {
  // Looks at the last apply alone: if that was a document of another kind, the answer is false
  // even when it succeeded.
  return h.last_apply && ParseEnum<DocKind>(h.last_apply->kind) == DocKind::kConfig &&
         h.last_apply->result == "applied";
}

}  // namespace latches

Result<std::vector<std::string>> DecommissionPredecessors(const Context& ctx, store::Tx& tx,
                                                          Time now, const store::db::Device& d) {
  namespace db = store::db;
  // The ids are collected before the first decommission, so status changes in the loop cannot
  // alter the list being walked.
  std::vector<std::string> ids = KORVEL_TRY(db::ListPredecessors(
      ctx, tx, {.org_id = tx.Org(), .id = d.id, .kind = Text(d.kind), .name = d.name}));
  for (const std::string& id : ids) {
    KORVEL_TRY(Decommission(ctx, tx, KORVEL_TRY(ids::Known<DeviceID>("device id", id)), now));
    // The new device is the actor and the old one the subject.
    Audit(ctx, tx, "device:" + d.id, "device.decommission", id,
          latches::decommissionDetail{.replaced_by = d.id, .name = d.name});
  }
  return ids;
}

Status LatchGateway(const Context& ctx, store::Tx& tx, Time now, const store::db::Device& d,
                    const protocol::Health& h) {
  namespace db = store::db;
  // These checks use the row the caller loaded, which may be out of date; they spare the lock for
  // reports that cannot latch.
  if (d.kind != DeviceKind::kGateway || d.edge_live_since || d.status != DeviceStatus::kActive ||
      !h.service_running || !latches::configApplied(h))
    return Ok();
  auto nft = h.applies.find("nft");
  if (nft == h.applies.end() ||
      (nft->second.result != "applied" && nft->second.result != "unchanged"))
    return Ok();
  // Same-name gateways latch one at a time: a sibling that latched first
  // has decommissioned this one by the time the lock is ours.
  KORVEL_TRY(
      db::LockDevicesNamed(ctx, tx, {.org_id = tx.Org(), .kind = "gateway", .name = d.name}));
  // d may predate the wait for the lock, so the status has to come from a new read.
  db::Device now_row =
      KORVEL_TRY(db::GetDevice(ctx, tx, {.org_id = d.org_id, .id = korvel::NamedDevice(d.id)}));
  if (now_row.status != DeviceStatus::kActive) return Ok();
  // A count of 0 returns before any predecessor is touched, so replacement, bump and audit happen
  // only together with a latch.
  if (KORVEL_TRY(db::LatchSiteRelayLive(ctx, tx, {.org_id = d.org_id, .id = d.id})) == 0)
    return Ok();
  std::vector<std::string> replaced = KORVEL_TRY(DecommissionPredecessors(ctx, tx, now, d));
  KORVEL_TRY(Bump(ctx, tx));
  latches::gatewayDetail detail{.name = d.name};
  if (!replaced.empty()) detail.replaced = std::move(replaced);
  Audit(ctx, tx, "device:" + d.id, "edge.gateway.live", d.id, detail);
  return Ok();
}

Status LatchSiteRelay(const Context& ctx, store::Tx& tx, bool placed, const store::db::Device& d,
                      const protocol::Health& h) {
  namespace db = store::db;
  if (d.kind != DeviceKind::kRelay || placed || d.edge_live_since ||
      d.status != DeviceStatus::kActive || !h.service_running || !latches::configApplied(h))
    return Ok();
  // With no lock taken here, the returned count is what keeps a second, overlapping report from
  // bumping and auditing again.
  if (KORVEL_TRY(db::LatchSiteRelayLive(ctx, tx, {.org_id = d.org_id, .id = d.id})) == 0)
    return Ok();
  KORVEL_TRY(Bump(ctx, tx));
  Audit(ctx, tx, "device:" + d.id, "edge.relay.live", d.id, latches::relayDetail{.name = d.name});
  return Ok();
}

}  // namespace korvel::core
