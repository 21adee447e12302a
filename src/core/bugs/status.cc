/*
 * Answers where every report since a given day stopped, across all orgs. BugWatchStatus settles
 * the first day, reads the org list and the two day counters in one instance read, then opens a
 * snapshot per org and turns each row into a report. Exits and groups are tallied across the orgs
 * in the same pass, and the sorting at the end makes the result independent of the order the orgs
 * were read in. The helpers cut stored text down to known forms, while the exit is worked out from
 * the raw row.
 */
#include "core/bugs/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <tuple>

#include "base/gotext.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/bugs/forms.h"
#include "core/core.h"
#include "core/service/errors.h"
#include "store/db/bugs.h"
#include "store/db/bugwatch.h"
#include "store/db/instance.h"
#include "store/store.h"
#include "store/value.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// ^[0-9]{4}-[0-9]{2}-[0-9]{2}$ naming a real calendar date.
std::optional<std::chrono::sys_days> day(std::string_view s) {
  // The length check comes first, so every index used below is in range. "2025-2-3" has 8
  // characters and stops here.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int v[3] = {0, 0, 0};
  // Start and length of the year, month and day within the text.
  size_t at[3][2] = {{0, 4}, {5, 2}, {8, 2}};
  for (int k = 0; k < 3; ++k)
    for (size_t i = at[k][0]; i < at[k][0] + at[k][1]; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v[k] = v[k] * 10 + (s[i] - '0');
    }
  std::chrono::year_month_day ymd{std::chrono::year(v[0]),
                                  std::chrono::month(static_cast<unsigned>(v[1])),
                                  std::chrono::day(static_cast<unsigned>(v[2]))};
  // Digits alone can still name no date. Without this check 2025-02-30 would turn into 2025-03-02
  // in the conversion below.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

std::string dayText(std::chrono::sys_days d) {
  return store::Date{.Day = d, .Valid = true}.String();
}

// One text per group, used to order the groups that share an exit. An empty field leaves two
// spaces in a row, as in "{queued pending  in_flight false false false queued 1}".
std::string countKey(const BugWatchCount& g) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {}}}", g.status, g.watch_state, g.watch_reason,
                     g.filing_error, g.needs_person, g.dup, g.has_fixed_in, g.exit, g.n);
}

}  // namespace

// The first match wins, so the order of the checks is part of the result: removed, withdrawn and
// queued settle it alone, then duplicates, then the watch state, and the progress of a fix comes
// last.
std::string bugExit(const db::ListBugWatchStatusRow& r) {
  const std::string& st = r.status;
  const std::string& ws = r.watch_state;
  const std::string& why = r.watch_reason;
  const std::string& err = r.last_error;
  if (st == "removed") return "removed";
  if (st == "withdrawn") return "withdrawn";
  if (st == "queued") {
    // A filing under way, or one whose outcome isn't known, still counts as queued and not as
    // failing.
    if (err.empty() || err == "in_flight" || err == "unknown_outcome") return "queued";
    if (err == "scan_refused" || err == "unfileable") return "filing_refused";
    return "filing_failing";
  }
  // Must come before the watch checks: a filed report with dup_of "bug_X", no issue and a pending
  // watch is "folded", and would otherwise read as "watch_pending".
  if (st == "filed" && !r.dup_of.empty() && !r.issue) return "folded";
  if (ws == "cased" && (why == "dup" || !r.dup_of.empty())) return "duplicate";
  if (ws == "pending") return r.needs_person ? "prefilter" : "watch_pending";
  if (ws == "needs_person") {
    if (why == "fence" || why == "bad_id") return "fence";
    if (why == "prefilter") return "prefilter";
    if (why == "refusal" || why == "truncated" || why == "invalid_answer") return "model";
    // Takes an empty reason and any reason not listed above.
    return "needs_person";
  }
  if (ws == "dropped_edited") return "edited";
  // Reached after the watch checks, so a report in a fix that still needs a person shows what the
  // watch stopped on.
  if (st == "in_fix") return "in_fix";
  if (st == "fixed_beta") return "fixed_beta";
  if (st == "fixed") return "fixed";
  // Also the fallback for any pair of status and watch state not named above.
  return "cased";
}

std::string bugShape(std::string_view v, BugForm form) {
  if (v.empty()) return "";
  bool ok = false;
  switch (form) {
    case BugForm::kCode:
      // The 63 counts the characters after the first, so a code may have 64 in all.
      ok = IsBugCode(v, 63);
      break;
    case BugForm::kReportID:
      ok = IsBugID(v);
      break;
    case BugForm::kVersion:
      ok = IsBugVersion(v);
      break;
  }
  return ok ? std::string(v) : "other";
}

std::vector<std::string> bugRules(std::string_view stored) {
  std::vector<std::string> out;
  Result<boost::json::value> v = json::Parse(stored);
  if (!v || !v->is_array()) return out;
  // All elements are checked before any is kept, so ["md_link",1] gives an empty list and not its
  // first string.
  for (const boost::json::value& e : v->as_array())
    if (!e.is_string()) return {};
  for (const boost::json::value& e : v->as_array()) {
    std::string_view s = e.as_string();
    // A string without the rule-id form is dropped alone and the rest stay. The text is copied
    // into the result, since s points into the parsed value, which ends with this function.
    if (IsBugCode(s, 39)) out.emplace_back(s);
  }
  return out;
}

// Takes accessors by index because the two counters come as different row types with differently
// named count columns.
std::vector<BugDay> bugDays(size_t n, const std::function<std::string(size_t)>& day,
                            const std::function<int32_t(size_t)>& count) {
  std::vector<BugDay> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back({.day = day(i), .n = count(i)});
  return out;
}

Result<BugWatchStatusAnswer> BugWatchStatus(Core& c, const Context& ctx, std::string_view since) {
  std::chrono::sys_days first{};
  if (since.empty()) {
    // The time of day is cut off before the 30 days are taken away: any moment of 2031-03-31 UTC
    // gives 2031-03-01.
    first = std::chrono::floor<std::chrono::days>(Clock(c)) - std::chrono::days(30);
  } else {
    std::optional<std::chrono::sys_days> d = day(since);
    if (!d) return Fail(Refusef("--since {} isn't a day (YYYY-MM-DD)", Quote(since)));
    first = *d;
  }
  BugWatchStatusAnswer out{.since = dayText(first)};
  const store::Date from{.Day = first, .Valid = true};
  // Declared out here because the list is filled in the instance read and used after it has ended.
  std::vector<db::ListOrgHandlesRow> orgs;
  KORVEL_TRY(c.DB->InInstanceRead(ctx, [&](store::Tx& tx) -> Status {
    orgs = KORVEL_TRY(db::ListOrgHandles(ctx, tx));
    std::vector<db::ListBugIntakeDaysRow> in = KORVEL_TRY(db::ListBugIntakeDays(ctx, tx, from));
    out.intake_days = bugDays(
        in.size(), [&](size_t i) { return in[i].day.String(); },
        [&](size_t i) { return in[i].accepted; });
    std::vector<db::ListBugWatchDaysRow> calls = KORVEL_TRY(db::ListBugWatchDays(ctx, tx, from));
    out.watch_call_days = bugDays(
        calls.size(), [&](size_t i) { return calls[i].day.String(); },
        [&](size_t i) { return calls[i].calls; });
    return Ok();
  }));

  // The key holds the shaped values, with dup_of and fixed_in reduced to whether they are set, so
  // duplicates of different reports can share a group.
  std::map<
      std::tuple<std::string, std::string, std::string, std::string, bool, bool, bool, std::string>,
      int64_t>
      groups;
  // Midnight UTC at the start of the first day; a report made at that very moment is included.
  const Time start = Time(std::chrono::duration_cast<Time::duration>(first.time_since_epoch()));
  for (const db::ListOrgHandlesRow& o : orgs) {
    KORVEL_TRY(c.DB->Snapshot(ctx, o.org_id, [&](store::Tx& tx) -> Status {
      std::vector<db::ListBugWatchStatusRow> rows =
          KORVEL_TRY(db::ListBugWatchStatus(ctx, tx, {.org_id = tx.Org(), .created_at = start}));
      for (const db::ListBugWatchStatusRow& r : rows) {
        BugWatchReport rep{.id = r.id,
                           .day = dayText(std::chrono::floor<std::chrono::days>(r.created_at)),
                           .status = r.status,
                           .watch_state = r.watch_state,
                           .watch_reason = bugShape(r.watch_reason, BugForm::kCode),
                           .filing_error = bugShape(r.last_error, BugForm::kCode),
                           .filing_attempts = r.filing_attempts,
                           .needs_person = r.needs_person,
                           .issue = r.issue,
                           .edited = r.edited,
                           .dup_of = bugShape(r.dup_of, BugForm::kReportID),
                           .fixed_in = bugShape(r.fixed_in, BugForm::kVersion),
                           .prefilter = bugRules(r.prefilter),
                           .exit = bugExit(r)};
        // Both tallies read rep, so they must come before it is moved into the answer.
        ++out.exits[rep.exit];
        ++groups[{rep.status, rep.watch_state, rep.watch_reason, rep.filing_error, rep.needs_person,
                  !rep.dup_of.empty(), !rep.fixed_in.empty(), rep.exit}];
        out.reports.push_back(std::move(rep));
      }
      return Ok();
    }));
  }
  for (const auto& [k, n] : groups)
    out.counts.push_back({.status = std::get<0>(k),
                          .watch_state = std::get<1>(k),
                          .watch_reason = std::get<2>(k),
                          .filing_error = std::get<3>(k),
                          .needs_person = std::get<4>(k),
                          .dup = std::get<5>(k),
                          .has_fixed_in = std::get<6>(k),
                          .exit = std::get<7>(k),
                          .n = n});
  // Orders by exit, then by the group's text.
  std::sort(out.counts.begin(), out.counts.end(),
            [](const BugWatchCount& a, const BugWatchCount& b) {
              if (a.exit != b.exit) return a.exit < b.exit;
              return countKey(a) < countKey(b);
            });
  std::sort(out.reports.begin(), out.reports.end(),
            [](const BugWatchReport& a, const BugWatchReport& b) {
              return std::tie(a.day, a.id) < std::tie(b.day, b.id);
            });
  // Each report adds one to an exit and one to a group, so the exits and the groups' n both sum to
  // this total.
  out.total = static_cast<int64_t>(out.reports.size());
  return out;
}

}  // namespace korvel::core
