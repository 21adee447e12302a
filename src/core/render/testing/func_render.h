// Test-only: a device render whose answer is a function the test sets;
// unset, it renders no documents. Set it before the code under test runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ids.h"
#include "core/render/device_render.h"

namespace korvel::core::testing {

class FuncRender final : public DeviceRender {
 public:
  std::function<Status(const Context&, const OrgID& org, const DeviceID& device,
                       const std::vector<std::string>& caps, Snapshot& out)>
      f;

  Status Render(Core&, const Context& ctx, const OrgID& org, const DeviceID& device,
                const std::vector<std::string>& caps, Snapshot& out) const override {
    return f ? f(ctx, org, device, caps, out) : Ok();
  }
};

}  // namespace korvel::core::testing
