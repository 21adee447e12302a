#include "core/docs/store_render.h"

#include "core/docs/render.h"

namespace korvel::core {

Status StoreRender::Render(Core& c, const Context& ctx, std::string_view org_id,
                           std::string_view device_id, const std::vector<std::string>& caps,
                           Snapshot& out) const {
  return RenderDevice(c, ctx, org_id, device_id, caps, out);
}

}  // namespace korvel::core
