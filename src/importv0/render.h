// The predecessor-shaped renders of an imported org's projection: an
// endpoint's configuration, a site gateway's configuration and nftables
// document, and RenderV1, the core renderer's predecessor-shaped render
// (V1Renderer) for orgs on the "v0compat" profile. The renders only read
// their inputs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/ports/v0_renderer.h"
#include "importv0/project.h"
#include "render/dadaze/v0.h"
#include "render/dadaze/yaml.h"
#include "store/store.h"

namespace korvel::importv0 {

Result<render::dadaze::M> RenderEndpoint(const render::profile::V0Profile& p, const V0Org& org,
                                         const V0Device& d);
Result<render::dadaze::M> RenderGatewayConfig(const render::profile::V0Profile& p, const V0Org& org,
                                              const V0Site& site);
Result<std::string> RenderNft(const render::profile::V0Profile& p, const V0Org& org,
                              const V0Site& site);

// The device's configuration from the projection, the CAs inlined in
// pki.ca in the given order, the reported layout applied.
Result<Bytes> RenderV1(const Context& ctx, store::Tx& tx, std::string_view device_id,
                       const std::vector<std::string>& ca_pems,
                       const render::dadaze::Layout& layout);

// RenderV1 as the core's V0Renderer (core/ports/v0_renderer.h). No state:
// safe from any task.
class V1Renderer final : public core::ports::V0Renderer {
 public:
  Result<Bytes> Render(const Context& ctx, store::Tx& tx, const DeviceID& device,
                       const std::vector<std::string>& ca_pems,
                       const render::dadaze::Layout& layout) const override {
    return RenderV1(ctx, tx, device, ca_pems, layout);
  }
};

// A JSON text holding a list of {port, proto}; none for anything else.
std::vector<render::dadaze::V0ExternalSpec> ParseExternal(const json::RawJson& v);

}  // namespace korvel::importv0
