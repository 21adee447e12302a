/*
 * Answers the two reads behind a watch: a first check of org and caller that ends with the
 * generation, and later the generation alone. StartWatch goes from lifecycle to caller to
 * generation inside one org transaction and stops at the first step that fails. WatchGeneration
 * checks no caller, so it relies on an earlier StartWatch having accepted the watch.
 */
#include "core/fleet/watch.h"

#include <string>

#include "base/ids.h"
#include "base/org_status.h"
#include "core/access/tech_live.h"
#include "core/access/tech_standing.h"
#include "core/core.h"
#include "core/org/lifecycle.h"
#include "core/service/errors.h"
#include "protocol/answers.h"
#include "store/db/devices.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace watch_detail {

// A missing status does not count as gone; StartWatch then goes on to the mint or device check.
bool gone(std::optional<OrgStatus> status) { return status && OrgClosed(*status); }

}  // namespace watch_detail

Result<WatchStart> StartWatch(Core& c, const Context& ctx, const WatchCall& call) {
  namespace db = store::db;
  WatchStart out;
  const std::string& org = call.org.Text();
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    std::optional<OrgStatus> status = KORVEL_TRY(OrgLifecycle(ctx, tx));
    if (watch_detail::gone(status)) {
      // Ending with Ok makes this a normal answer, not an error; gen stays 0 and must not be taken
      // for a generation.
      out.org_gone = true;
      return Ok();
    }
    if (!call.tech_mint.empty()) {
      const OrgID& in = call.org;
      Result<db::TechMint> mint =
          LiveTechMint(c, ctx, tx, call.tech_mint, call.kid, HomeTech(c, ctx, in, call.kid),
                       TechHomeOnly(c, ctx, in), call.now());
      if (!mint) {
        if (Is(mint.error(), kErrRefused))
          return Fail(protocol::Errf("not_found", "unknown tech mint"));
        return Fail(mint.error());
      }
    } else {
      Result<db::Device> dev =
          db::GetDevice(ctx, tx, {.org_id = call.org, .id = korvel::NamedDevice(call.dev)});
      if (!dev) {
        if (Is(dev.error(), store::kErrNoRows))
          return Fail(protocol::Errf("not_found", "unknown device"));
        return Fail(dev.error());
      }
      // A key mismatch gets the same answer as a missing row, so the reply does not reveal that
      // the device exists under another key.
      if (dev->kid != call.kid.Text()) return Fail(protocol::Errf("not_found", "unknown device"));
    }
    out.gen = KORVEL_TRY(db::GetGeneration(ctx, tx, org));
    return Ok();
  }));
  return out;
}

Result<int64_t> WatchGeneration(Core& c, const Context& ctx, const OrgID& org) {
  namespace db = store::db;
  int64_t gen = 0;
  const std::string id(org);
  KORVEL_TRY(c.DB->Snapshot(ctx, id, [&](store::Tx& tx) -> Status {
    gen = KORVEL_TRY(db::GetGeneration(ctx, tx, id));
    return Ok();
  }));
  return gen;
}

}  // namespace korvel::core
