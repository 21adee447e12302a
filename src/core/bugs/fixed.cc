/*
 * Carries out the operator's two acts on a single bug report: recording the fix, and handing a
 * report back to the watch. Each act checks its text forms first, then walks the orgs until one
 * holds the id. The read, the state checks, the guarded update and the audit line all run in that
 * org's transaction. An error from any of these steps ends the walk and goes to the caller
 * unchanged.
 */
#include "core/bugs/fixed.h"

#include <fmt/format.h>

#include <functional>
#include <vector>

#include "base/bug_status.h"
#include "base/gotext.h"
#include "base/json_impl.h"
#include "core/bugs/forms.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/conn.h"
#include "store/db/bugs.h"
#include "store/db/bugwatch.h"
#include "store/db/instance.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// was and was_fixed_in hold the state before the update, so the audit line shows both sides of the
// change.
struct FixedDetail {
  std::string version, stage;
  BugStatus was{};
  std::string was_fixed_in;
};
BOOST_DESCRIBE_STRUCT(FixedDetail, (), (version, stage, was, was_fixed_in))

struct ReleasedDetail {
  std::string was;
};
BOOST_DESCRIBE_STRUCT(ReleasedDetail, (), (was))

Error notReportID(std::string_view id) {
  return Refusef("{} isn't a bug report id (bug_ and 26 characters)", Quote(id));
}

// For a guarded update that touched no row although the report was read just before; a new call
// reads the state afresh.
Error changedMeanwhile(std::string_view id) {
  return Error::Wrap(kErrConflict, fmt::format("bug report {} changed meanwhile; try again", id));
}

// Runs fn in the transaction of the first org, by handle, that holds the
// report; "no bug report %q" when none does.
Status inHoldingOrg(Core& c, const Context& ctx, std::string_view id,
                    const std::function<Status(store::Tx&, const db::GetBugReportRow&)>& fn) {
  std::vector<db::ListOrgHandlesRow> orgs;
  KORVEL_TRY(c.DB->InInstanceRead(ctx, [&](store::Tx& tx) -> Status {
    orgs = KORVEL_TRY(db::ListOrgHandles(ctx, tx));
    return Ok();
  }));
  // Each org gets a transaction of its own, and the walk stops at the first that has the row.
  for (const db::ListOrgHandlesRow& o : orgs) {
    // Tells "not in this org" from "fn ran and succeeded", since the transaction returns Ok for
    // both.
    bool held = false;
    KORVEL_TRY(c.DB->InOrg(ctx, o.org_id, [&](store::Tx& tx) -> Status {
      Result<db::GetBugReportRow> row =
          db::GetBugReport(ctx, tx, {.org_id = tx.Org(), .id = std::string(id)});
      // A missing row only moves the walk on to the next org. Any other store error ends it, so a
      // failed read isn't reported as "no bug report".
      if (!row) return Is(row.error(), store::kErrNoRows) ? Ok() : Fail(row.error());
      held = true;
      return fn(tx, *row);
    }));
    if (held) return Ok();
  }
  return Fail(Error::Wrap(kErrNotFound, fmt::format("no bug report {}", Quote(id))));
}

}  // namespace

Result<BugFixed> MarkBugFixed(Core& c, const Context& ctx, const BugFix& fix,
                              std::string_view actor) {
  const std::string_view id = fix.id, ver = fix.version, stage = fix.stage;
  if (!IsBugID(id)) return Fail(notReportID(id));
  if (!IsBugVersion(ver))
    return Fail(Refusef("{} isn't a version (x.y.z, optionally -beta.1 or similar)", Quote(ver)));
  if (stage != "beta" && stage != "released")
    return Fail(Refusef("stage {} isn't beta or released", Quote(stage)));
  // Everything from the first '+' is cut off before the search for '-', because a hyphen in build
  // metadata marks no pre-release. "1.4.0+build-7" is searched as "1.4.0" and passes, while
  // "1.4.0-beta.2" is refused.
  if (stage == "released" && ver.substr(0, ver.find('+')).find('-') != std::string_view::npos)
    return Fail(Refusef("a released fix names a release, not the pre-release {}", Quote(ver)));
  const BugStatus status = stage == "beta" ? BugStatus::kFixedBeta : BugStatus::kFixed;
  // Filled before the lookup with changed still false, so a repeated call gives the same answer
  // apart from that flag.
  BugFixed out{.id = std::string(id), .status = Text(status), .fixed_in = std::string(ver)};
  KORVEL_TRY(inHoldingOrg(c, ctx, id, [&](store::Tx& tx, const db::GetBugReportRow& row) -> Status {
    const OrgID& org = row.org_id;
    const std::string was_in = row.fixed_in.value_or("");
    // Has to come before the kFixed test, which would turn a harmless repeat of a released fix
    // into a conflict. No update and no audit line follow.
    if (row.status == status && was_in == ver) return Ok();
    // A released fix is final: neither another version nor a beta replaces it. A beta fix passes
    // on, so 1.4.0-beta.1, 1.4.0-beta.2 and 1.4.0 can follow one another.
    if (row.status == BugStatus::kFixed)
      return Fail(Error::Wrap(kErrConflict,
                              fmt::format("bug report {} is already fixed in {}", row.id, was_in)));
    if (row.status == BugStatus::kQueued || row.status == BugStatus::kRemoved ||
        row.status == BugStatus::kWithdrawn)
      return Fail(
          Error::Wrap(kErrConflict, fmt::format("bug report {} is {}", row.id, row.status)));
    int64_t n = KORVEL_TRY(db::MarkBugFixed(
        ctx, tx,
        {.org_id = org, .id = row.id, .status = Text(status), .fixed_in = std::string(ver)}));
    if (n == 0) return Fail(changedMeanwhile(row.id));
    out.changed = true;
    Audit(ctx, tx, actor, "bug fixed", row.id,
          FixedDetail{.version = std::string(ver),
                      .stage = std::string(stage),
                      .was = row.status,
                      .was_fixed_in = was_in});
    return Ok();
  }));
  return out;
}

// The order of the tests decides which message the operator gets: refused at filing, then not
// waiting, then held by the pre-filter, then the reason itself.
Status bugReleaseRefusal(std::string_view id, BugStatus status, BugWatchState watch_state,
                         const std::optional<std::string>& reason,
                         const std::optional<std::string>& last_error, bool needs_person) {
  const std::string why = reason.value_or("");
  const std::string err = last_error.value_or("");
  // Such a report is still queued, so the kFiled test below would answer with a conflict that
  // hides the real cause.
  if (status == BugStatus::kQueued && (err == "scan_refused" || err == "unfileable"))
    return Fail(Refusef(
        "bug report {} was refused at filing ({}), never read; release re-reads only for a model "
        "or fence reason",
        id, err));
  if (status != BugStatus::kFiled || watch_state != BugWatchState::kNeedsPerson)
    return Fail(Error::Wrap(
        kErrConflict, fmt::format("bug report {} isn't waiting for a person (status {}, watch {})",
                                  id, status, watch_state)));
  // needs_person counts even when the reason is another one: a report with reason "fence" and the
  // flag set is refused here, before "fence" could let it through.
  if (why == "prefilter" || needs_person)
    return Fail(Refusef(
        "bug report {} was sent to a person by the pre-filter, which a re-read runs again; "
        "release re-reads only for a model or fence reason (letting a pre-filter hit through is "
        "the instance operator's decision)",
        id));
  // The reasons a second reading may change. Any other, such as "cap" or an empty one, falls
  // through to the refusal.
  if (why == "fence" || why == "refusal" || why == "truncated" || why == "invalid_answer")
    return Ok();
  return Fail(Refusef(
      "bug report {} waits for a person for {}, which a re-read can't change; release re-reads "
      "only for a model or fence reason",
      id, Quote(why)));
}

Result<BugReleased> ReleaseBug(Core& c, const Context& ctx, std::string_view id,
                               std::string_view actor) {
  if (!IsBugID(id)) return Fail(notReportID(id));
  BugReleased out{.id = std::string(id)};
  KORVEL_TRY(
      inHoldingOrg(c, ctx, id, [&](store::Tx& tx, const db::GetBugReportRow& held) -> Status {
        const OrgID& org = held.org_id;
        // The decision rests on this row, which carries the watch fields; held supplies only the
        // org.
        db::GetBugReleasableRow row =
            KORVEL_TRY(db::GetBugReleasable(ctx, tx, {.org_id = tx.Org(), .id = out.id}));
        KORVEL_TRY(bugReleaseRefusal(out.id, row.status, row.watch_state, row.watch_reason,
                                     row.last_error, row.needs_person));
        // The reason just judged goes along with the update, and zero changed rows is answered as
        // a conflict.
        int64_t n = KORVEL_TRY(db::ReleaseBugWatch(
            ctx, tx, {.org_id = org, .id = out.id, .watch_reason = row.watch_reason}));
        if (n == 0) return Fail(changedMeanwhile(out.id));
        out.was = row.watch_reason.value_or("");
        Audit(ctx, tx, actor, "bug release", out.id, ReleasedDetail{.was = out.was});
        return Ok();
      }));
  return out;
}

}  // namespace korvel::core
