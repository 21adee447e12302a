// Test-only: a device render whose answer is a function the test sets;
// unset, it renders no documents. Set it before the code under test runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/render/device_render.h"

namespace korvel::core::testing {

class FuncRender final : public DeviceRender {
 public:
  std::function<Status(const Context&, std::string_view org_id, std::string_view device_id,
                       const std::vector<std::string>& caps, Snapshot& out)>
      f;

  Status Render(Core&, const Context& ctx, std::string_view org_id, std::string_view device_id,
                const std::vector<std::string>& caps, Snapshot& out) const override {
    return f ? f(ctx, org_id, device_id, caps, out) : Ok();
  }
};

}  // namespace korvel::core::testing
