/*
 * Records release decisions at two scopes: suppressions and override drops in an org's
 * transaction, halts in an instance transaction. The org writes add their audit line inside the
 * same transaction, so both commit or neither does; the halts log a line once theirs has
 * succeeded. The lifts go by the number of rows changed and refuse when it is 0.
 * DropReleaseOverride also resolves what the ring gets afterwards and queues a notice for after
 * the commit.
 */
#include "core/fleet/releases.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <map>
#include <utility>

#include "base/gotext.h"
#include "base/log.h"
#include "core/ports/integrations.h"
#include "core/ports/releases.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/conn.h"
#include "store/store.h"

namespace korvel::core {

namespace releases {

// For example "agent/early". The suppress, unsuppress and override drop audits share this form, so
// the entries for one ring can be matched by subject.
std::string subject(const ReleaseTarget& t) { return t.component + "/" + t.ring; }

// Goes through the JSON serializer so that quotes or backslashes in a version come out escaped.
std::string versionDetail(const ReleaseTarget& t) {
  return boost::json::serialize(boost::json::object{{"version", t.version}});
}

// The notice of a dropped override: what the ring is offered now.
std::string droppedNotice(std::string_view actor, const ReleaseTarget& t,
                          const DroppedOverride& d) {
  // Stands when after is empty. An offer that is withheld also reads as nothing, but names the
  // version, its source and the reason; any other offer is named with its source.
  std::string what = "nothing yet (no ladder or floor version for the ring)";
  if (d.after && !d.after->withheld.empty())
    what =
        fmt::format("nothing: {} ({}) is {}", d.after->version, d.after->source, d.after->withheld);
  else if (d.after)
    what = fmt::format("{} ({})", d.after->version, d.after->source);
  return fmt::format(
      "{} dropped the {} override {} on ring {}: the ring is offered what it would be had the "
      "override expired: {}",
      actor, t.component, d.dropped.version, t.ring, what);
}

}  // namespace releases

Status SuppressRelease(Core& c, const Context& ctx, const OrgID& org, const ReleaseTarget& t,
                       std::string_view actor) {
  namespace db = store::db;
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Only an error stops here, so suppressing the same version again still adds an audit line.
    KORVEL_TRY(db::InsertReleaseSuppression(
        ctx, tx, {.org_id = org, .component = t.component, .ring = t.ring, .version = t.version}));
    AuditJSON(ctx, tx, actor, "release.suppress", releases::subject(t), releases::versionDetail(t));
    return Ok();
  });
}

Status UnsuppressRelease(Core& c, const Context& ctx, const OrgID& org, const ReleaseTarget& t,
                         std::string_view actor) {
  namespace db = store::db;
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    int64_t n = KORVEL_TRY(db::DeleteReleaseSuppression(
        ctx, tx, {.org_id = org, .component = t.component, .ring = t.ring, .version = t.version}));
    // Failing before the audit call keeps a lift that changed nothing out of the audit trail.
    if (n == 0)
      return Fail(
          Refusef("{} {} isn't suppressed on ring {}", t.component, t.version, Quote(t.ring)));
    AuditJSON(ctx, tx, actor, "release.unsuppress", releases::subject(t),
              releases::versionDetail(t));
    return Ok();
  });
}

Result<DroppedOverride> DropReleaseOverride(Core& c, const Context& ctx, const OrgID& org,
                                            const ReleaseTarget& t, std::string_view actor) {
  namespace db = store::db;
  DroppedOverride out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The release plane first: without one the drop refuses before it writes.
    bool canary = KORVEL_TRY(c.Releases->IsCanary(ctx, tx, org, std::nullopt));
    // One moment serves both the drop and the resolve, so an override can't count as live for one
    // and expired for the other.
    Time now = Clock(c);
    Result<db::DroppedReleaseOverride> d = db::DropLiveReleaseOverride(
        ctx, tx, {.org_id = org, .component = t.component, .ring = t.ring, .now = now});
    // The result is kept whole, not unwrapped at once, so that a missing row can become a
    // not-found error naming component and ring. Other errors pass through the KORVEL_TRY below
    // unchanged.
    if (!d && Is(d.error(), store::kErrNoRows))
      return Fail(Error::Wrap(
          kErrNotFound,
          fmt::format("the org has no live {} override on ring {}", t.component, Quote(t.ring))));
    out.dropped = KORVEL_TRY(std::move(d));
    // Must come after the drop and in the same transaction: resolved earlier, the offers would
    // still reflect the override.
    std::map<std::string, ReleaseOffer> offers =
        KORVEL_TRY(c.Releases->ResolveRing(ctx, tx, org, t.ring, canary, now));
    // A component missing from the offers leaves after empty, which the notice words as nothing
    // yet.
    if (auto it = offers.find(t.component); it != offers.end()) out.after = it->second;
    AuditJSON(ctx, tx, actor, "release.override.drop", releases::subject(t),
              boost::json::serialize(boost::json::object{
                  {"version", out.dropped.version}, {"signing_level", out.dropped.signing_level}}));
    return Ok();
  }));
  if (!store::IsDryRun(ctx)) {
    // The callback runs after the commit, so it owns copies of the org and of the finished message
    // instead of references to the arguments. The Core is held by pointer and must outlive it.
    Core* cp = &c;
    (void)store::AfterCommit(
        ctx,
        [cp, org, msg = releases::droppedNotice(actor, t, out)](const Context& done) -> Status {
          cp->Integrations->Notify(done, org, "release.override", msg);
          return Ok();
        });
  }
  return out;
}

Status HaltRelease(Core& c, const Context& ctx, const ReleaseTarget& t, std::string_view actor) {
  namespace db = store::db;
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::InsertReleaseHalt(
        ctx, tx,
        {.component = t.component, .version = t.version, .halted_by = std::string(actor)}));
    return Ok();
  }));
  // Reached only when the transaction succeeded, so a failed halt logs nothing.
  Logf("release: {} halted {} {}", actor, t.component, t.version);
  return Ok();
}

Status UnhaltRelease(Core& c, const Context& ctx, const ReleaseTarget& t, std::string_view actor) {
  namespace db = store::db;
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    int64_t n = KORVEL_TRY(db::LiftReleaseHalt(
        ctx, tx,
        {.component = t.component, .version = t.version, .lifted_by = std::string(actor)}));
    // The error leaves through KORVEL_TRY, so lifting a halt that isn't there logs nothing either.
    if (n == 0) return Fail(Refusef("{} {} isn't halted", t.component, t.version));
    return Ok();
  }));
  Logf("release: {} lifted the halt on {} {}", actor, t.component, t.version);
  return Ok();
}

}  // namespace korvel::core
