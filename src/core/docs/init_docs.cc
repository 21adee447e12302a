#include "core/docs/init_docs.h"

#include "core/access/tech_live.h"
#include "core/core.h"
#include "core/docs/render.h"
#include "core/netpolicy/render_policy.h"
#include "core/docs/seal.h"

namespace korvel::core {

void InitDocs(Core& c) {
  FillSlot(c.policyInputs, [](const Context& ctx, store::Tx& tx, std::string_view org,
                              render::dadaze::Org& in) { return policyInputs(ctx, tx, org, in); });
  FillSlot(c.RenderDevice,
           [&c](const Context& ctx, std::string_view org, std::string_view dev,
                const std::vector<std::string>& caps) -> Result<Snapshot> {
             Snapshot snap;
             KORVEL_TRY(RenderDevice(c, ctx, org, dev, caps, snap));
             return snap;
           });
  FillSlot(c.sealDocs, [&c](const Context& ctx, const Snapshot& snap, std::string_view dev,
                            const std::map<std::string, std::string>& applied) {
    return sealDocsFor(c, ctx, snap, dev, applied);
  });
  FillSlot(c.renderTechConfig,
           [&c](const Context& ctx, store::Tx& tx, Snapshot& snap,
                const std::vector<std::string>& caps, const protocol::AgentInfo& layout) {
             return renderTechConfig(c, ctx, tx, snap, caps, layout);
           });
  // (each slot this library serves: one line above this comment)
}

}  // namespace korvel::core
