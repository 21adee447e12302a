/*
 * Refuses each render with the same error, through one shared stateless object.
 */
#include "core/ports/v0_renderer.h"

#include "core/service/errors.h"

namespace korvel::core::ports {

Result<Bytes> DefaultV0Renderer::Render(const Context&, store::Tx&, const DeviceID&,
                                        const std::vector<std::string>&,
                                        const render::dadaze::Layout&) const {
  return Fail(kErrNotV0Import);
}

std::shared_ptr<const V0Renderer> NoV0Renderer() {
  // Built on the first call; C++ makes this initialisation thread-safe, so concurrent first
  // callers get the same object.
  static const std::shared_ptr<const V0Renderer> none = std::make_shared<DefaultV0Renderer>();
  return none;
}

}  // namespace korvel::core::ports
