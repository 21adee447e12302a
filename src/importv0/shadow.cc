/*
 * Gathers one org's per-device shadow figures inside a single InOrg call and folds them into a
 * report that is ok only with evidence from every device.
 */
#include "importv0/shadow.h"

#include "core/core.h"
#include "core/service/errors.h"
#include "store/db/importv0.h"
#include "store/store.h"

namespace korvel::importv0 {

namespace db = store::db;

Status Shadow(const Context& ctx, core::Core& c, std::string_view org, ShadowReport* report) {
  ShadowReport r{.org = std::string(org),
                 .since = Time{std::chrono::microseconds(-62135596800000000)}};
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    if (auto since = KORVEL_TRY(db::ShadowSince(ctx, tx, r.org))) r.since = *since;
    for (const auto& d : KORVEL_TRY(db::ShadowDevices(ctx, tx, r.org))) {
      ++r.devices;
      r.compared += d.compared;
      // Without comparisons the two ok flags say nothing, so the device is listed as unseen alone.
      if (d.compared == 0) {
        r.unseen.push_back(d.id);
        continue;
      }
      ++r.seen;
      if (!d.kid_ok) r.key_mismatch.push_back(d.id);
      if (!d.render_ok) r.render_diffs.push_back(d.id);
    }
    return Ok();
  }));
  // The device count is needed because three empty lists would otherwise pass an org with no
  // devices.
  r.ok = r.devices > 0 && r.unseen.empty() && r.key_mismatch.empty() && r.render_diffs.empty();
  *report = std::move(r);
  if (report->devices == 0)
    return Fail(
        Error::Wrap(core::kErrRefused, "no active imported devices (missing evidence = fail)"));
  return Ok();
}

}  // namespace korvel::importv0
