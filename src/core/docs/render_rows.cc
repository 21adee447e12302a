/*
 * Loads an org's rows on demand through one transaction and keeps them in optionals for later
 * callers. An accessor fills its optional on the first call that succeeds, and later calls return
 * a pointer to the same vector, so the pointer is good only while the object lives. An empty list
 * counts as loaded, while a failed read stores nothing and the next call tries again.
 */
#include "core/docs/render_rows.h"

#include <algorithm>
#include <utility>

#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {
// Must pick the same rows as db::ListEdgeDevices, since edgeDevices answers from either one.
bool edgeActive(const db::Device& d) {
  return d.status == DeviceStatus::kActive &&
         (d.kind == DeviceKind::kRelay || d.kind == DeviceKind::kGateway ||
          d.kind == DeviceKind::kLighthouse || d.kind == DeviceKind::kFedLighthouse);
}
}  // namespace

Result<const std::vector<db::Device>*> renderRows::devices(const Context& ctx) {
  if (!devices_) {
    // The org row was read from the store, so its id is of its form.
    const OrgID org = KORVEL_TRY(ids::Known<OrgID>("org id", org_.id));
    devices_ = KORVEL_TRY(db::ListDevices(ctx, tx_, org));
  }
  return &*devices_;
}

Result<const std::vector<db::Device>*> renderRows::edgeDevices(const Context& ctx) {
  if (edge_) return &*edge_;
  if (devices_) {
    // The whole list is here already (a gateway's render): no second read.
    edge_.emplace();
    // copy_if keeps the order of devices_, so the result is sorted as the full list is.
    std::copy_if(devices_->begin(), devices_->end(), std::back_inserter(*edge_), edgeActive);
  } else {
    edge_ = KORVEL_TRY(db::ListEdgeDevices(ctx, tx_, org_.id));
  }
  return &*edge_;
}

Result<const std::vector<db::NamedDevice>*> renderRows::namedDevices(const Context& ctx) {
  if (!named_) named_ = KORVEL_TRY(db::ListNamedDevices(ctx, tx_, org_.id));
  return &*named_;
}

Result<const std::vector<db::NatMapping>*> renderRows::natMappings(const Context& ctx) {
  if (!maps_) maps_ = KORVEL_TRY(db::ListNatMappings(ctx, tx_, org_.id));
  return &*maps_;
}

Result<const std::vector<liveEgress>*> renderRows::liveEgress(const Context& ctx) {
  if (!live_) live_ = KORVEL_TRY(liveEgressRows(ctx, tx_, org_));
  return &*live_;
}

Result<const std::vector<db::Device>*> renderRows::egressSources(const Context& ctx,
                                                                 std::string_view site) {
  // Static, because the caller gets a pointer that outlives this call.
  static const std::vector<db::Device> kNone;
  const std::vector<core::liveEgress>& live = *KORVEL_TRY(liveEgress(ctx));
  // Org-wide rows don't count even when anchored at the site, so an org with only those doesn't
  // load its device list here.
  const bool scoped = std::any_of(live.begin(), live.end(), [&](const core::liveEgress& r) {
    return !r.scope.org_wide &&
           std::find(r.anchors.begin(), r.anchors.end(), site) != r.anchors.end();
  });
  if (!scoped) return &kNone;
  return devices(ctx);
}

}  // namespace korvel::core
