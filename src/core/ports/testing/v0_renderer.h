// Test-only: a V0Renderer port whose Render goes to a function a test sets,
// passing to the renderer installed before it while unset (the default:
// every org renders natively). FakeV0Render(core) installs one on the Core
// (once) and hands back its function; set it before the code under test
// runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/ports/v0_renderer.h"

namespace korvel::core::ports::testing {

using V0RenderFunc = std::function<Result<Bytes>(const Context&, store::Tx&, const DeviceID& device,
                                                 const std::vector<std::string>& ca_pems,
                                                 const render::dadaze::Layout&)>;

class FuncV0Renderer : public V0Renderer {
 public:
  explicit FuncV0Renderer(std::shared_ptr<const V0Renderer> under) : next(std::move(under)) {}
  V0RenderFunc f;
  std::shared_ptr<const V0Renderer> next;

  Result<Bytes> Render(const Context& ctx, store::Tx& tx, const DeviceID& device,
                       const std::vector<std::string>& ca_pems,
                       const render::dadaze::Layout& layout) const override {
    if (f) return f(ctx, tx, device, ca_pems, layout);
    return next->Render(ctx, tx, device, ca_pems, layout);
  }
};

// The function of the core's fake predecessor renderer, installed on first
// use over the renderer installed before.
inline V0RenderFunc& FakeV0Render(Core& c) {
  if (auto* have = dynamic_cast<const FuncV0Renderer*>(c.V0Render.get()))
    return const_cast<FuncV0Renderer*>(have)->f;
  auto fake = std::make_shared<FuncV0Renderer>(c.V0Render);
  c.V0Render = fake;
  return fake->f;
}

}  // namespace korvel::core::ports::testing
