/*
 * Takes bug reports in and gives them back to the people allowed to see them. A submitted report
 * is scanned again and fingerprinted before the store is touched; the caps, the insert, the
 * duplicate search and the audit line then share one org transaction. Showing and withdrawing both
 * go through bugInScope, which decides who may reach a report, while the list narrows its query to
 * the caller instead.
 */
#include "core/bugs/intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "base/bug_status.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "bugreport/errors.h"
#include "bugreport/report.h"
#include "bugreport/rescan.h"
#include "core/core.h"
#include "core/org/settings.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/conn.h"
#include "store/db/bugs.h"
#include "store/db/users.h"
#include "store/db/xact_lock.h"
#include "store/store.h"
#include "store/value.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// bytes is the length of the JSON after the second scan, which may differ from what the client
// sent.
struct SubmitDetail {
  int64_t bytes = 0;
  bool needs_person = false;
  std::vector<std::string> prefilter;
  int64_t hidden_removed = 0;
  std::string dup_of_local;
};
BOOST_DESCRIBE_STRUCT(SubmitDetail, (),
                      (bytes, needs_person, prefilter, hidden_removed, dup_of_local))

struct WithdrawDetail {
  bool by_reporter = false;
  BugStatus was{};
};
BOOST_DESCRIBE_STRUCT(WithdrawDetail, (), (by_reporter, was))

int64_t orDefault(int64_t v, int64_t fallback) { return v > 0 ? v : fallback; }

bool adminRank(const std::vector<Role>& roles) { return HoldsRole(roles, Role::kAdmin); }

// The re-scan's refusal: a secret keeps its own identity beside the
// refusal's, every other fault is a plain refusal of its text.
Error rescanRefusal(const Error& err) {
  if (Is(err, bugreport::kErrReportSecret))
    return Error::Typed(fmt::format("{}: {}", kErrRefused.text(), err.text()), 0,
                        {kErrRefused, err});
  return Refusef("{}", err.text());
}

}  // namespace

bool BugsOff(const Core& c) { return !c.Bugs.SubmitEnabled; }

Result<BugSubmitAnswer> SubmitBug(Core& c, const Context& ctx, const OrgID& org_id,
                                  const std::optional<PersonID>& user,
                                  const std::optional<KeyID>& device, std::string_view report,
                                  std::string_view actor) {
  if (BugsOff(c)) return Fail(kErrBugsOff);
  // The switch is tested first, so a probe that gets this answer knows intake is on. Without a dry
  // run the same input is a refusal.
  if (report.empty() || report == "null") {
    if (store::IsDryRun(ctx)) return BugSubmitAnswer{.probe = true};
    return Fail(Refusef("missing --report"));
  }
  // From here on only the result of the scan is used; the text as received is never stored.
  Result<bugreport::Arrived> arrived = bugreport::Rescan(report);
  if (!arrived) return Fail(rescanRefusal(arrived.error()));
  const bugreport::FingerprintInputs& in = arrived->report.fingerprint_inputs;
  const std::string org(org_id);
  // The org id goes into fp but not into xorg: fp serves the duplicate search within the org, and
  // xorg doesn't depend on who sent the report.
  const std::string fp = bugreport::Fingerprint(AsBytes(org), in);
  const std::string xorg = bugreport::Fingerprint({}, in);

  // A limit of zero or less means the default, so setting 0 neither lifts a cap nor stops intake.
  const int64_t per_user = orDefault(c.Bugs.PerUserPerDay, kBugsPerUserPerDay);
  const int64_t per_org = orDefault(c.Bugs.PerOrgPerDay, kBugsPerOrgPerDay);
  const int64_t per_day = orDefault(c.Bugs.PerDay, kBugsPerDay);
  // Read once, so the 24-hour window and the calendar day below rest on the same moment.
  const Time now = Clock(c);
  BugSubmitAnswer out{.submitted = {.id = NewID("bug"), .status = "queued"}};
  BugSubmitted& sub = out.submitted;

  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Must come before the counts. Otherwise two submits of one org could both read 24 of 25 and
    // both insert, leaving 26.
    KORVEL_TRY(db::XactLock(ctx, tx, "bug_reports:" + org));
    const Time since = now - std::chrono::hours(24);
    // The person's count is taken from audit lines, not from reports. The verb here must stay
    // equal to the one given to Audit below, or the cap would count nothing.
    int64_t mine = KORVEL_TRY(db::CountActorAuditSince(
        ctx, tx, {.org_id = org, .actor = std::string(actor), .verb = "bug submit", .ts = since}));
    // The count leaves out the report at hand, hence >=: with a cap of 5, four earlier ones pass
    // and five refuse.
    if (mine >= per_user)
      return Fail(Refusef(
          "you've sent {} bug reports in the last 24 hours, the most this instance takes from "
          "one person: send it later",
          per_user));
    int64_t orgs =
        KORVEL_TRY(db::CountBugReportsSince(ctx, tx, {.org_id = org_id, .created_at = since}));
    if (orgs >= per_org)
      return Fail(Refusef(
          "this org has sent {} bug reports in the last 24 hours, the most it may: send it later",
          per_org));
    // A calendar day, unlike the sliding 24 hours of the other two caps: reports sent just before
    // and just after midnight count towards different days.
    store::Date today{.Day = std::chrono::floor<std::chrono::days>(now), .Valid = true};
    // Last of the three caps, so a report refused for its person or org doesn't use up a place in
    // the day's count. Zero means the day is full.
    int64_t counted = KORVEL_TRY(
        db::AcceptBugIntake(ctx, tx, {.day = today, .cap = static_cast<int32_t>(per_day)}));
    if (counted == 0)
      return Fail(Refusef("Korvel has taken all the bug reports it takes today: send it tomorrow"));
    KORVEL_TRY(db::InsertBugReport(ctx, tx,
                                   {.org_id = org_id,
                                    .id = sub.id,
                                    // The operator's reports keep '' in both, as they always have.
                                    .reporter = store::EmptyIfNone<PersonID>(user),
                                    .device_id = store::EmptyIfNone<KeyID>(device),
                                    .title = arrived->report.title,
                                    .report = {.text = arrived->json},
                                    .needs_person = arrived->needs_person,
                                    .fingerprint = fp,
                                    .xorg_fingerprint = xorg}));
    // Inputs that aren't distinctive would match unrelated reports, so they skip the search. The
    // new row already carries this fingerprint, which is why its own id goes along. A match is
    // only told to the caller and the audit line; the row isn't updated here.
    if (in.Distinctive()) {
      Result<std::string> dup =
          db::FindBugByFingerprint(ctx, tx, {.org_id = org_id, .fingerprint = fp, .id = sub.id});
      if (dup)
        sub.dup_of_local = *dup;
      else if (!Is(dup.error(), store::kErrNoRows))
        return Fail(dup.error());
    }
    std::vector<std::string> rules = arrived->report.prefilter.IDs();
    // Sorted, so the audit line doesn't depend on the order in which the rules were found.
    std::sort(rules.begin(), rules.end());
    Audit(ctx, tx, actor, "bug submit", sub.id,
          SubmitDetail{.bytes = static_cast<int64_t>(arrived->json.size()),
                       .needs_person = arrived->needs_person,
                       .prefilter = std::move(rules),
                       .hidden_removed = arrived->hidden,
                       .dup_of_local = sub.dup_of_local});
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<db::GetBugReportRow> bugInScope(const Context& ctx, store::Tx& tx, const OrgID& org_id,
                                       std::string_view id, const std::optional<PersonID>& user,
                                       const std::vector<Role>& roles) {
  const Error missing =
      Error::Wrap(kErrNotFound, fmt::format("no bug report {} in this org", Quote(id)));
  Result<db::GetBugReportRow> row =
      db::GetBugReport(ctx, tx, {.org_id = org_id, .id = std::string(id)});
  if (!row) return Fail(Is(row.error(), store::kErrNoRows) ? missing : row.error());
  const bool reporter = row->reporter && ids::TextIs(*row->reporter, user);
  // The same error as for a missing row, so a caller can't learn that someone else's report
  // exists.
  if (!reporter && !adminRank(roles)) return Fail(missing);
  return row;
}

Result<std::vector<BugListItem>> ListBugs(Core& c, const Context& ctx, const OrgID& org_id,
                                          const std::optional<PersonID>& user,
                                          const std::vector<Role>& roles) {
  const bool admin = adminRank(roles);
  std::vector<db::ListBugReportsRow> rows;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    // column2 is the reporter to narrow to, and none lists the whole org. A caller without Admin
    // rank must therefore come with a user.
    rows = KORVEL_TRY(db::ListBugReports(
        ctx, tx,
        {.org_id = org_id, .column2 = admin ? std::nullopt : user, .limit = kBugListLimit}));
    return Ok();
  }));
  std::vector<BugListItem> out;
  out.reserve(rows.size());
  for (db::ListBugReportsRow& r : rows) {
    BugListItem& item = out.emplace_back();
    // The cast assigns the base part only; reporter and mine are set separately.
    static_cast<BugSummary&>(item) = {.id = r.id,
                                      .title = r.title.value_or(""),
                                      .status = r.status,
                                      .created_at = r.created_at,
                                      .fixed_in = r.fixed_in,
                                      .dup_count_org = r.dup_count_org,
                                      .dup_of = r.dup_of};
    item.mine = r.reporter && ids::TextIs(*r.reporter, user);
  }
  // Without Admin rank reporter stays empty, which also drops it from the JSON.
  if (!admin) return out;
  // Keyed by person, so ten reports from one reporter cost one lookup.
  std::map<std::string, std::string> names;
  for (const db::ListBugReportsRow& r : rows)
    if (r.reporter) names.emplace(*r.reporter, "");
  if (names.empty()) return out;
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    for (auto& [id, name] : names) {
      Result<db::User> u = db::GetUser(ctx, tx, NamedPerson(id));
      if (u) {
        // A removed or unknown person keeps the empty name and the list still succeeds; any other
        // store error fails it.
        if (!u->removed_at) name = u->display_name;
      } else if (!Is(u.error(), store::kErrNoRows)) {
        return Fail(u.error());
      }
    }
    return Ok();
  }));
  // Relies on out and rows having the same order and length. Sorting or filtering either one
  // before this loop would put names on the wrong reports.
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].reporter) out[i].reporter = names[*rows[i].reporter];
  return out;
}

Result<BugShown> ShowBug(Core& c, const Context& ctx, const OrgID& org_id, std::string_view id,
                         const std::optional<PersonID>& user, const std::vector<Role>& roles) {
  BugShown out;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    db::GetBugReportRow row = KORVEL_TRY(bugInScope(ctx, tx, org_id, id, user, roles));
    // The duplicate count is read in the same transaction as the row, and if it fails the whole
    // call fails.
    static_cast<BugSummary&>(out) = {.id = row.id,
                                     .title = row.title.value_or(""),
                                     .status = Text(row.status),
                                     .created_at = row.created_at,
                                     .fixed_in = row.fixed_in,
                                     .dup_count_org = KORVEL_TRY(db::CountBugDups(
                                         ctx, tx, {.org_id = org_id, .dup_of = row.id})),
                                     .dup_of = row.dup_of};
    // The word null keeps the answer valid JSON once the text is gone.
    out.report = {.text = row.report ? row.report->text : "null"};
    return Ok();
  }));
  return out;
}

Result<BugWithdrawn> WithdrawBug(Core& c, const Context& ctx, const OrgID& org_id,
                                 std::string_view id, const std::optional<PersonID>& user,
                                 const std::vector<Role>& roles, std::string_view actor) {
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    // The scope check comes before the update, so an outsider gets "not found" and never learns
    // the status from the conflict below.
    db::GetBugReportRow row = KORVEL_TRY(bugInScope(ctx, tx, org_id, id, user, roles));
    int64_t changed = KORVEL_TRY(db::WithdrawBugReport(ctx, tx, {.org_id = org_id, .id = row.id}));
    if (changed == 0)
      return Fail(Error::Wrap(kErrConflict,
                              fmt::format("bug report {} is already {}", row.id, row.status)));
    // An Admin who withdraws their own report counts as the reporter here. was is the status read
    // before the update.
    Audit(ctx, tx, actor, "bug withdraw", row.id,
          WithdrawDetail{.by_reporter = row.reporter && ids::TextIs(*row.reporter, user),
                         .was = row.status});
    return Ok();
  }));
  return BugWithdrawn{.id = std::string(id), .status = "withdrawn"};
}

}  // namespace korvel::core
