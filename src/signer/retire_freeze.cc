#include "signer/retire_freeze.h"

#include <fmt/format.h>

#include <optional>

#include "base/org_retire_state.h"
#include "signer/custody/errors.h"
#include "store/conn.h"
#include "store/db/retire_record.h"

namespace korvel::signer {

namespace db = store::db;

Status refuseRetired(const Service& s, const Context& ctx, const std::optional<OrgID>& org) {
  if (!org) return Ok();
  std::optional<OrgRetireState> state;  // none: the org was never being deleted
  // Its own short transaction: a cancel lifts the freeze for the very next
  // signature, whatever the calling operation read before.
  KORVEL_TRY(s.DB->InOrg(ctx, *org, [&](store::Tx& tx) -> Status {
    auto r = db::SignerOrgRetireState(ctx, tx, org);
    if (!r && Is(r.error(), store::kErrNoRows)) return Ok();
    state = KORVEL_TRY(std::move(r));
    return Ok();
  }));
  if (state && RetireFreezes(*state))
    return Fail(
        Error::Wrap(kErrOrgRetireRefused,
                    fmt::format("{} is being deleted: its keys sign nothing", org->Text())));
  return Ok();
}

}  // namespace korvel::signer
