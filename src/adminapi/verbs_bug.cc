/*
 * Builds the rows of the noun "bug" and their runs. Most runs read the arguments and the caller,
 * make one call on the server's BugService inside viaBugs, and get back a RunAnswer holding either
 * the JSON of the result or the error. Org rows are made by OrgVerb, so their lambdas start with
 * an org id already resolved; operator rows go through operatorRow and take no org. The watch-now
 * run differs: it asks the core's Jobs, not the BugService. No state is kept here between calls.
 */
#include <string>
#include <utility>
#include <vector>

#include "adminapi/bugs.h"
#include "adminapi/server.h"
#include "adminapi/verbs_common.h"
#include "adminapi/verbs_sets.h"
#include "core/core.h"
#include "core/ports/jobs.h"
#include "core/service/errors.h"

namespace korvel::adminapi {

using adminclient::Args;
using adminclient::Str;

namespace verbs_bug {

// Shared by the rows that name one report; each row's argument list takes its own copy.
const adminclient::Arg kId = MakeArg("id", "string", true, "the report's id (bug_...)");

// The bug subsystem's record as the answer (NoBugService answers "core:
// <op> isn't built in this build").
template <class T>
boost::json::value bugAnswer(const T& v) {
  return toJSON(v);
}
// Being no template, this overload wins over the one above when the result is exactly a
// BugSubmitAnswer, so viaBugs needs no special case for submit.
boost::json::value bugAnswer(const core::BugSubmitAnswer& a) {
  // A probe answers {"enabled": true} alone; submitted is read just for a real submission.
  if (a.probe) return boost::json::object{{"enabled", true}};
  return toJSON(a.submitted);
}

// The call runs before viaBugs returns, which is why the callers' lambdas may capture their
// arguments by reference. It has to return a Result, and the type inside it selects the bugAnswer
// overload.
template <class F>
RunAnswer viaBugs(Server& s, F call) {
  auto r = call(s.bugs());
  if (!r) return {.answer = nullptr, .err = Fail(r.error())};
  return {.answer = bugAnswer(*r), .err = Ok()};
}

Verb operatorRow(std::string verb, bool write, std::string why, std::string help,
                 std::vector<adminclient::Arg> args, RunFn run) {
  return OperatorVerb("bug", std::move(verb), write, std::move(why), std::move(help),
                      std::move(args), std::move(run));
}

RunAnswer watchNow(const Context& ctx, Server& s, Principal, const Args&) {
  Result<core::BugWatchCounts> r = s.core().Jobs->BugWatchNow(ctx);
  if (!r) {
    // A pass already running is answered as a conflict that keeps the original error's text; other
    // errors are passed on as they are.
    if (Is(r.error(), core::kErrBugWatchRunning))
      return {.answer = nullptr, .err = Fail(Error::Wrap(core::kErrConflict, r.error().text()))};
    return {.answer = nullptr, .err = Fail(r.error())};
  }
  return {.answer = toJSON(*r), .err = Ok()};
}

}  // namespace verbs_bug

std::vector<Verb> bugVerbs() {
  using verbs_bug::kId;
  using verbs_bug::operatorRow;
  using verbs_bug::viaBugs;
  std::vector<Verb> out;

  Verb submit = OrgVerb(
      "bug", "submit", VerbRole::kViewer,
      "send a bug report `korvel bug collect` made (report.json, as @file) to Korvel: scanned "
      "again on arrival, refused if it still holds a secret, queued for filing; --dry-run with no "
      "--report asks whether this instance takes reports",
      {MakeArg("report", "json", false,
               "the report: korvel.bugreport.v1 (@report.json); required but for the --dry-run "
               "probe")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        // A missing report becomes an empty string and still reaches SubmitBug, so the probe
        // without --report isn't turned away here.
        auto it = a.find("report");
        std::string report = it == a.end() ? "" : it->second.text;
        return viaBugs(s, [&](BugService& b) -> Result<core::BugSubmitAnswer> {
          return b.SubmitBug(ctx, org, p.User, p.Device, report, Actor(p));
        });
      });
  // OrgVerb returns a read row, so both flags have to be set before the row is moved into out.
  submit.write = true;
  submit.dry_run = true;
  out.push_back(std::move(submit));

  out.push_back(OrgVerb(
      "bug", "list", VerbRole::kViewer,
      "your bug reports (an Admin or Owner: the org's), newest first: id, title, status, fixed_in, "
      "this org's duplicate count and dup_of (the earlier report it was folded onto)",
      {}, [](const Context& ctx, Server& s, Principal p, const Args&, const OrgID& org) {
        return viaBugs(s, [&](BugService& b) -> Result<std::vector<core::BugListItem>> {
          // The row's role is just Viewer; the user and roles go along so that the service can
          // tell a caller's own reports from the org's.
          return b.ListBugs(ctx, org, p.User, p.Roles);
        });
      }));
  out.push_back(OrgVerb(
      "bug", "show", VerbRole::kViewer,
      "one bug report as it was filed (redacted), with its status and fixed_in; the same scope as "
      "bug list",
      {kId}, [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        return viaBugs(s, [&](BugService& b) -> Result<core::BugShown> {
          return b.ShowBug(ctx, org, Str(a, "id"), p.User, p.Roles);
        });
      }));
  out.push_back(operatorRow(
      "fixed", true,
      "the release lane records fixes; no org role, Owner included, and never the bug-watch job",
      "record that a bug report is fixed in a version (in the release report): --stage beta "
      "(default) or released; a repeat changes nothing",
      {kId,
       MakeArg("version", "string", true,
               "the fixed version: x.y.z, optionally -beta.1 or similar"),
       MakeArg("stage", "string", false, "beta (default) | released")},
      [](const Context& ctx, Server& s, Principal p, const Args& a) {
        std::string stage = Str(a, "stage");
        // Without --stage the fix is recorded as beta; another text, such as released, goes on to
        // MarkBugFixed as typed.
        if (stage.empty()) stage = "beta";
        return viaBugs(s, [&](BugService& b) {
          return b.MarkBugFixed(ctx, Str(a, "id"), Str(a, "version"), stage, Actor(p));
        });
      }));
  out.push_back(operatorRow(
      "release", true,
      "the orchestrator clears the needs-person backlog; no org role, Owner included, and never "
      "the bug-watch job",
      "send a report the bug-watch reader gave to a person back to the reader, for its next pass: "
      "only for a model or fence reason (refusal, truncated, invalid_answer, fence); a pre-filter "
      "hit is refused",
      {kId}, [](const Context& ctx, Server& s, Principal p, const Args& a) {
        return viaBugs(s, [&](BugService& b) { return b.ReleaseBug(ctx, Str(a, "id"), Actor(p)); });
      }));
  out.push_back(operatorRow(
      "watch-status", false,
      "the orchestrator's cross-org read of the bug-watch path; no org role sees other orgs' "
      "reports",
      "where every bug report since a day stopped, across the instance: per report its id, day, "
      "status, watch state and reason, filing error, pre-filter rule ids and exit; counts per exit "
      "and per group; reports accepted and model calls per day. Ids and codes only, never a "
      "report's text or who sent it",
      {MakeArg("since", "string", false, "the first day read, YYYY-MM-DD (default: 30 days ago)")},
      [](const Context& ctx, Server& s, Principal, const Args& a) {
        // An absent --since arrives as an empty string; the 30-day default isn't worked out here.
        return viaBugs(s, [&](BugService& b) { return b.BugWatchStatus(ctx, Str(a, "since")); });
      }));
  out.push_back(operatorRow(
      "watch-now", true,
      "the orchestrator triggers the bug-watch pass; no org role, Owner included",
      "run the bug-watch pass now, whatever the hour: every cap holds (the daily call cap, 50 per "
      "org); refused while a pass runs; answers the pass's counts",
      {}, verbs_bug::watchNow));
  Verb withdraw = OrgVerb(
      "bug", "withdraw", VerbRole::kViewer,
      "withdraw a bug report (yours; an Admin or Owner: any of the org's): its text leaves Korvel "
      "at once, and its issue soon after",
      {kId}, [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        return viaBugs(s, [&](BugService& b) -> Result<core::BugWithdrawn> {
          return b.WithdrawBug(ctx, org, Str(a, "id"), p.User, p.Roles, Actor(p));
        });
      });
  // Set by hand as for submit, but without dry_run, so that flag keeps the value OrgVerb gave it.
  withdraw.write = true;
  out.push_back(std::move(withdraw));
  return out;
}

}  // namespace korvel::adminapi
