/*
 * Decides from an org's import row whether an action may go ahead; the checks run from the widest
 * refusal to the narrowest, and the first that applies gives the message.
 */
#include "core/org/v0guard.h"

#include <array>

#include "core/core.h"
#include "core/service/errors.h"
#include "store/conn.h"
#include "store/db/org_lifecycle.h"
#include "store/store.h"

namespace korvel::core {

Status V0Guard(const Context& ctx, store::Tx& tx, std::string_view action) {
  auto row = store::db::GetV0OrgGuard(ctx, tx, tx.OrgText());
  if (!row) {
    // An org without an import row may take every action; other read errors are passed on, not
    // taken as permission.
    if (Is(row.error(), store::kErrNoRows)) return Ok();
    return Fail(row.error());
  }
  if (row->state == V0State::kDetached)
    return Fail(
        Refusef("the org is detached from Korvel (reverse cutover): v0 is its authority again"));
  if (row->writeback_paused)
    return Fail(Refusef(
        "admin writes are paused: the v0 write-back failed ({}); fix it and run `korvel bridge "
        "resume`",
        *row->writeback_paused));
  if (row->writeback && row->state != V0State::kImported) {
    // Matched by prefix: zone.add is refused, org.ring passes, and fwzone.add needs its own entry
    // because it doesn't begin with "zone.".
    static constexpr std::array<std::string_view, 7> kNoShape = {
        "grant.", "name.", "ca.rotate", "code.mint", "device.render-profile", "zone.", "fwzone."};
    for (std::string_view p : kNoShape)
      if (action.starts_with(p))
        return Fail(Refusef(
            "{} isn't possible while the v0 write-back is on (v0 has no shape for it): it waits "
            "for the new CA (O5)",
            action));
  }
  return Ok();
}

Status V0GuardOrg(Core& c, const Context& ctx, const OrgID& org, std::string_view action) {
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) { return V0Guard(ctx, tx, action); });
}

}  // namespace korvel::core
