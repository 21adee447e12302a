// The org rows that more than one document of a render reads: the device
// list, the NAT mappings and the live egress rows, each read at most once
// per render in the snapshot's transaction. The device walk reads only the
// org's edge devices, and the names document only the devices its names
// target, so that a render costs what the device's documents contain and
// not what the org's fleet holds. One render's; not shared across threads.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/docs/egress_render.h"
#include "store/db/devices.h"
#include "store/db/models_devices.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

class renderRows {
 public:
  // org outlives the rows; its id keys every read.
  renderRows(store::Tx& tx, const store::db::Org& org) : tx_(tx), org_(org) {}

  store::Tx& tx() const { return tx_; }
  const store::db::Org& org() const { return org_; }

  // Every device of the org (ListDevices: by name, then id).
  Result<const std::vector<store::db::Device>*> devices(const Context& ctx);
  // The active relays, gateways and lighthouses, in the same order.
  Result<const std::vector<store::db::Device>*> edgeDevices(const Context& ctx);
  // The devices that the org's "device:" names target.
  Result<const std::vector<store::db::NamedDevice>*> namedDevices(const Context& ctx);
  Result<const std::vector<store::db::NatMapping>*> natMappings(const Context& ctx);
  Result<const std::vector<core::liveEgress>*> liveEgress(const Context& ctx);
  // The device list that the egress of a site's gateway draws sources
  // from: every device when a live row anchored at the site is scoped to
  // groups or devices, else none (org-wide rows name no device).
  Result<const std::vector<store::db::Device>*> egressSources(const Context& ctx,
                                                              std::string_view site);

 private:
  store::Tx& tx_;
  const store::db::Org& org_;
  std::optional<std::vector<store::db::Device>> devices_, edge_;
  std::optional<std::vector<store::db::NamedDevice>> named_;
  std::optional<std::vector<store::db::NatMapping>> maps_;
  std::optional<std::vector<core::liveEgress>> live_;
};

}  // namespace korvel::core
