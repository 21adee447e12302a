/*
 * Starting a rollout goes through argument checks, the lookup of the operator org, and one
 * instance transaction that inserts the row and runs the caller's mark step. The audit line
 * follows in a second transaction, scoped to the operator org. Resolving that org first means an
 * instance without one refuses before anything is written.
 */
#include "core/edge/rollout.h"

#include <boost/json.hpp>

#include "core/core.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "releasemanifest/manifest.h"
#include "store/conn.h"
#include "store/db/edge_rollouts.h"
#include "store/store.h"

namespace korvel::core {

const Error ErrNoReleaseImage = NewError("placement: no release-verified edge image");

Result<std::string> EdgeOrgID(Core& c, const Context& ctx) {
  // Refuses on an empty handle without a query.
  if (c.EdgeOrg.empty())
    return Fail(Refusef("this instance has no edge operator org (edge.operator_org)"));
  std::string id;
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    id = KORVEL_TRY(store::db::Do(ctx, tx, store::db::OrgIDByHandle, c.EdgeOrg));
    return Ok();
  }));
  return id;
}

Result<Rollout> StartRollout(Core& c, const Context& ctx, std::string_view digest, int64_t batch,
                             std::string_view starter, const MarkStep& mark) {
  if (!releasemanifest::ImageDigest(digest))
    return Fail(Refusef("the image must be a digest, sha256:<64 hex>"));
  // The default is filled in before the range check: 0 becomes 5 and passes, while -1 and 51 are
  // refused.
  if (batch == 0) batch = 5;
  if (batch < 1 || batch > 50) return Fail(Refusef("batch must be 1-50"));
  if (!mark)
    return Fail(Refusef("a rollout needs its release mark: start it through the release gate"));
  std::string org = KORVEL_TRY(EdgeOrgID(c, ctx));
  Rollout r{.Digest = std::string(digest),
            .State = "running",
            .Batch = batch,
            .StartedBy = std::string(starter)};
  Status st = c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    // Success here means a rollout is already open. Only the no-rows error lets the start go on;
    // other errors are returned as they are.
    Result<int64_t> running = store::db::Do(ctx, tx, store::db::GetRunningRolloutID);
    if (running) return Fail(Refusef("rollout {} is still running", *running));
    if (!Is(running.error(), store::kErrNoRows)) return Fail(running.error());
    r.ID =
        KORVEL_TRY(store::db::Do(ctx, tx, store::db::InsertRollout,
                                 {.digest = r.Digest, .batch = batch, .started_by = r.StartedBy}));
    // The mark's status becomes the transaction's own, so the insert and the mark stand or fall
    // together.
    return mark(ctx, tx, r.ID);
  });
  if (!st) {
    // Two starts can both find nothing running and both insert. The unique constraint rejects one,
    // and that violation (23505) becomes a policy refusal; matching the constraint name keeps
    // other unique violations as database errors.
    const store::PgError* pg = As<store::PgError>(st.error());
    if (pg && pg->sqlstate == "23505" && pg->constraint == "edge_rollouts_one_running")
      return Fail(Refusef("another rollout started at the same moment"));
    return Fail(st.error());
  }
  Status audited = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Audit(ctx, tx, r.StartedBy, "edge.rollout.start", std::to_string(r.ID),
          boost::json::value(boost::json::object{{"digest", r.Digest}, {"batch", r.Batch}}));
    return Ok();
  });
  if (!audited) return Fail(audited.error());
  return r;
}

}  // namespace korvel::core
