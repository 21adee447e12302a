/*
 * Forwards the device render unchanged to RenderDevice, so code that holds a DeviceRender gets the
 * render from the store.
 */
#include "core/docs/store_render.h"

#include "core/docs/render.h"

namespace korvel::core {

Status StoreRender::Render(Core& c, const Context& ctx, const OrgID& org, const DeviceID& device,
                           const std::vector<std::string>& caps, Snapshot& out) const {
  return RenderDevice(c, ctx, org, device, caps, out);
}

}  // namespace korvel::core
