// The predecessor-shaped render of an org imported from the predecessor,
// for an org whose profile is "v0compat". Core holds one, never null; the
// control role installs the import's (importv0) at start-up, before any
// task starts. Render may be called from any task at the same time; the
// store::Tx passed in is the caller's thread's.
//
// V0Renderer is the interface; DefaultV0Renderer, the default, answers
// kErrNotV0Import (core/service/errors.h) for every device: no org is an
// import, so every org renders natively.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::store {
class Tx;
}
namespace korvel::render::dadaze {
struct Layout;
}

namespace korvel::core::ports {

class V0Renderer {
 public:
  virtual ~V0Renderer() = default;

  // The device's configuration with the org's CAs (PEM, in order) inlined
  // and the reported layout applied, in the caller's transaction.
  // kErrNotV0Import means the org is no import (render natively); any
  // other error fails the render.
  virtual Result<Bytes> Render(const Context& ctx, store::Tx& tx, const DeviceID& device,
                               const std::vector<std::string>& ca_pems,
                               const render::dadaze::Layout& layout) const = 0;
};

// The default: no imports.
class DefaultV0Renderer final : public V0Renderer {
 public:
  Result<Bytes> Render(const Context& ctx, store::Tx& tx, const DeviceID& device,
                       const std::vector<std::string>& ca_pems,
                       const render::dadaze::Layout& layout) const override;
};

// The one shared DefaultV0Renderer.
std::shared_ptr<const V0Renderer> NoV0Renderer();

}  // namespace korvel::core::ports
