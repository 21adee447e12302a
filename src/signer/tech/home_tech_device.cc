/*
 * Reads, in one transaction under the person's home org, whether a device key is approved there.
 * The checks run from the org's status through blocked and retired keys to the device row. The
 * first that says no ends the transaction with Ok and leaves `approved` false, which becomes the
 * empty answer.
 */
#include "signer/tech/home_tech_device.h"

#include "base/org_status.h"
#include "base/tech_device_state.h"
#include "store/db/access.h"
#include "store/db/signer.h"

namespace korvel::signer {

namespace db = store::db;

Result<std::string> homeTechDevice(const Service& s, const Context& ctx, const OrgID& org,
                                   std::string_view kid, std::string_view user,
                                   const std::optional<std::string>& home) {
  if (!home || home->empty() || *home == org.Text()) return std::string();
  const std::string& h = *home;
  bool approved = false;
  // The transaction runs under the home org, so tx.Org() below is that org and not `org`.
  Status st = s.DB->InOrg(ctx, h, [&](store::Tx& tx) -> Status {
    Result<db::Org> o = db::SignerGetOrg(ctx, tx, tx.Org());
    // A missing row means "not approved"; other database errors are passed on.
    if (!o && Is(o.error(), store::kErrNoRows)) return Ok();
    if (!o) return Fail(o.error());
    if (o->status != OrgStatus::kActive) return Ok();
    db::OrgAndKid key{.org_id = tx.Org(), .kid = std::string(kid)};
    if (KORVEL_TRY(db::SignerTechDeviceBlocked(ctx, tx, key))) return Ok();
    if (KORVEL_TRY(db::SignerTechKeyRetired(ctx, tx, key))) return Ok();
    Result<db::TechDevice> dev = db::SignerGetTechDevice(
        ctx, tx, {.org_id = tx.Org(), .kid = std::string(kid), .user_id = std::string(user)});
    if (!dev && Is(dev.error(), store::kErrNoRows)) return Ok();
    if (!dev) return Fail(dev.error());
    approved = dev->status == TechDeviceStatus::kApproved;
    return Ok();
  });
  // A home org this database does not hold is an answer, not a failure.
  if (!st && Is(st.error(), store::kErrNoOrg)) return std::string();
  if (!st) return Fail(st.error());
  return approved ? h : std::string();
}

}  // namespace korvel::signer
