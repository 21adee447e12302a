#pragma once
// The device render from the store (RenderDevice, core/docs/render.h) as
// the named default of the code that takes a DeviceRender
// (core/render/device_render.h): the edge verdicts, the convergence
// judgement, the egress gate and the egress rows. No state: one instance
// serves any number of threads.

#include <string>
#include <vector>

#include "base/ids.h"
#include "core/render/device_render.h"

namespace korvel::core {

class StoreRender final : public DeviceRender {
 public:
  Status Render(Core& c, const Context& ctx, const OrgID& org, const DeviceID& device,
                const std::vector<std::string>& caps, Snapshot& out) const override;
};

}  // namespace korvel::core
