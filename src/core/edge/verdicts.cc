#include "core/edge/verdicts.h"

#include <optional>

#include "base/doc_kind.h"
#include "base/json.h"
#include "core/render/device_render.h"
#include "core/render/snapshot.h"
#include "protocol/documents.h"
#include "protocol/records.h"
#include "store/db/models_devices.h"

namespace korvel::core {

namespace verdicts {

// The documents whose apply an edge device reports and a verdict judges.
bool judged(DocKind kind) {
  return kind == DocKind::kConfig || kind == DocKind::kNft || kind == DocKind::kNode ||
         kind == DocKind::kNat64;
}

}  // namespace verdicts

Result<std::vector<DocVerdict>> EdgeVerdicts(Core& c, const Context& ctx,
                                             const DeviceRender& render, const OrgID& org_id,
                                             Time now, const store::db::Device& d) {
  namespace cv = edge::convergence;
  Snapshot snap;
  const DeviceID device = KORVEL_TRY(ids::Known<DeviceID>("device id", d.id));
  KORVEL_TRY(render.Render(c, ctx, org_id, device, d.caps, snap));
  std::optional<protocol::Health> health;
  if (protocol::Health h; !d.health.text.empty() && json::Unmarshal(d.health.text, &h))
    health = std::move(h);
  std::vector<DocVerdict> out;
  for (const Rendered& doc : snap.Docs) {
    if (!verdicts::judged(doc.Kind)) continue;
    const std::string& kind = Text(doc.Kind);
    const std::string live = protocol::ContentFP(doc.Content);
    const protocol::LastApply* applied = nullptr;
    if (health) {
      if (auto it = health->applies.find(kind); it != health->applies.end())
        applied = &it->second;
      else if (health->last_apply && health->last_apply->kind == kind)
        applied = &*health->last_apply;
    }
    std::optional<cv::Receipt> receipt;
    if (applied && d.last_seen)
      receipt = cv::Receipt{.LastRun = FormatRFC3339(*d.last_seen),
                            .NftResult = applied->result,
                            .NftFP = applied->fp,
                            .ConfigResult = applied->result,
                            .ConfigFP = applied->fp};
    auto [state, detail] = cv::Verdict(receipt ? &*receipt : nullptr, &live, now, Duration{0}, 0,
                                       doc.Kind == DocKind::kConfig ? "config" : "nft");
    out.push_back({.doc = kind, .state = std::move(state), .detail = std::move(detail)});
  }
  return out;
}

}  // namespace korvel::core
