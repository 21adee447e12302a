/*
 * Runs a tech computer's check-in as one org transaction followed by steps outside it. The
 * transaction fills three locals, lifecycle, user and epoch, and the later steps steer by them: an
 * empty user skips the old-client rule, a closed lifecycle ends in a bare status with no
 * documents, and epoch decides whether the trust envelope goes out. The helpers return plain
 * errors, and TechCheckin tags the first one with its step through failedAt.
 */
#include "core/access/tech_checkin.h"

#include <optional>
#include <utility>

#include "base/device_state.h"
#include "base/ids.h"
#include "base/org_status.h"
#include "core/access/tech_live.h"
#include "core/access/tech_standing.h"
#include "core/core.h"
#include "core/docs/seal.h"
#include "core/identity/carried.h"
#include "core/identity/homeof.h"
#include "core/org/lifecycle.h"
#include "core/render/snapshot.h"
#include "store/db/orgs.h"
#include "store/db/tech.h"
#include "store/store.h"

namespace korvel::core {

namespace tech_checkin_detail {

namespace db = store::db;

// An unset lifecycle counts as not inactive, so the check-in then goes on as for an open org.
bool inactive(std::optional<OrgStatus> lifecycle) { return lifecycle && OrgClosed(*lifecycle); }

// The old-client rule for the person: their home, then whether this org
// refuses an outside person's client that carries no statement.
Status oldClientRefused(Core& c, const Context& ctx, const OrgID& org, std::string_view user) {
  // The mint row's person, an id this system made.
  HomeOfAccount home =
      KORVEL_TRY(homeOf(c, ctx, KORVEL_TRY(ids::Known<PersonID>("person id", user))));
  // The row's home is an org's id.
  return OldClientRefused(c, ctx, org, KORVEL_TRY(ids::KnownOrNone<OrgID>("home org", home.Home)));
}

// A carried statement that approved the tech device until a time extends
// how long the mint counts as approved by the home; else nothing.
Status raiseCarriedUntil(Core& c, const Context& ctx, const OrgID& org, std::string_view mint_id) {
  // The zero time means there is no approval time to record, so no second transaction is opened.
  Time until = carriedUntil(ctx);
  if (until == Time{}) return Ok();
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    (void)KORVEL_TRY(db::RaiseTechMintHomeUntil(
        ctx, tx, {.org_id = org, .id = std::string(mint_id), .home_until = until}));
    return Ok();
  });
}

// The status stays unset here, which is how a caller tells a failure from an answer.
Answered<TechCheckinAnswer> failedAt(TechCheckinStep step, Error e) {
  return {.answer = {.failed = step}, .err = Fail(std::move(e))};
}

}  // namespace tech_checkin_detail

Answered<TechCheckinAnswer> TechCheckin(Core& c, const Context& ctx, const TechCheckinReq& req) {
  namespace detail = tech_checkin_detail;
  namespace db = store::db;
  std::optional<OrgStatus> lifecycle;
  std::string user;
  int64_t epoch = 0;
  Status tx_st = c.DB->InOrg(ctx, req.org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(req.verify(tx));
    lifecycle = KORVEL_TRY(OrgLifecycle(ctx, tx));
    // Leaving here keeps user empty and epoch at 0: a closed org's check-in succeeds without a
    // look at the mint, and the lifecycle alone picks the answer below.
    if (detail::inactive(lifecycle)) return Ok();
    const OrgID& org = req.org;
    const KeyID& kid = req.kid;
    db::TechMint mint =
        KORVEL_TRY(LiveTechMint(c, ctx, tx, req.mint_id, kid, HomeTech(c, ctx, org, kid),
                                TechHomeOnly(c, ctx, org), req.now()));
    user = mint.user_id;
    epoch = KORVEL_TRY(db::GetCurrentTrustDoc(ctx, tx, req.org)).epoch;
    return Ok();
  });
  if (!tx_st) return detail::failedAt(TechCheckinStep::kStanding, tx_st.error());
  if (!user.empty()) {
    if (Status old = detail::oldClientRefused(c, ctx, req.org, user); !old)
      return detail::failedAt(TechCheckinStep::kOldClient, old.error());
  }
  // This comes before the lifecycle answers, so a carried approval time is recorded for a closed
  // org too.
  if (Status raised = detail::raiseCarriedUntil(c, ctx, req.org, req.mint_id); !raised)
    return detail::failedAt(TechCheckinStep::kDocuments, raised.error());
  // Deleted has to be tested first: it also counts as inactive, and the next test would answer
  // suspended for it.
  if (lifecycle == OrgStatus::kDeleted)
    return {.answer = {.status = DeviceStatus::kForgotten}, .err = Ok()};
  if (detail::inactive(lifecycle))
    return {.answer = {.status = DeviceStatus::kSuspended}, .err = Ok()};

  Result<Snapshot> snap = RenderTech(c, ctx, req.org, req.mint_id, req.caps);
  if (!snap) return detail::failedAt(TechCheckinStep::kDocuments, snap.error());
  Result<std::vector<Bytes>> sealed = sealDocsFor(c, ctx, *snap, req.applied);
  if (!sealed) return detail::failedAt(TechCheckinStep::kDocuments, sealed.error());
  TechCheckinAnswer out{.status = DeviceStatus::kActive};
  // With epoch 5, a computer holding 4 gets the envelope and one holding 5 doesn't. It is pushed
  // before the sealed documents to keep it first.
  if (epoch > req.trust_epoch) out.docs.push_back(snap->TrustEnv);
  for (Bytes& env : *sealed) out.docs.push_back(std::move(env));
  return {.answer = std::move(out), .err = Ok()};
}

}  // namespace korvel::core
