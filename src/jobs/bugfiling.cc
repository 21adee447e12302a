// The bug filing jobs: carrying queued reports to the issue tracker (a new
// issue, or a "+1" on the org's open issue for the same problem), settling
// reports withdrawn while a filing was in flight, the cross-org duplicate
// counts, and the daily read-back that stamps issues edited by others.
// No transaction stays open across a call to the tracker.
#include "store/db/bugfiling.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "bugintake/github/client.h"
#include "bugreport/report.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "jobs/bugtext.h"
#include "jobs/runner.h"
#include "store/db/bugs.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::bugreport::FingerprintInputs);

namespace korvel::jobs {

struct BugRow : store::db::ListBugsToFileRow {};

namespace bugfiling {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kActor = "system:bug-filing";
constexpr int32_t kPerOrg = 20;
constexpr int32_t kStuckAt = 8;

// Stops the current filing pass early; its text is the tracker's error.
struct RateLimited {};

Error rateLimited(const Error& err) { return Error::Typed(err.text(), RateLimited{}, {err}); }
bool isRateLimited(const Error& err) { return As<RateLimited>(err) != nullptr; }

// 60 s, times 4 per attempt after the first while below 6 h, at most 6 h.
std::chrono::microseconds Delay(int32_t n) {
  std::chrono::microseconds d = seconds(60);
  for (int32_t i = 1; i < n && d < hours(6); ++i) d *= 4;
  return d < hours(6) ? d : std::chrono::microseconds(hours(6));
}

bool inFlight(const std::optional<std::string>& code) {
  return code && (*code == "in_flight" || *code == "unknown_outcome");
}

bool gone(const Error& err) {
  const github::APIError* a = As<github::APIError>(err);
  return a && (a->Status == 404 || a->Status == 410);
}

// The report's fingerprint inputs are distinctive enough to fold it into
// another report's issue.
bool distinctive(std::string_view report) {
  Result<boost::json::value> v = json::Parse(report);
  if (!v || !v->is_object()) return false;
  const boost::json::value* in = v->as_object().if_contains("fingerprint_inputs");
  if (!in) return false;
  bugreport::FingerprintInputs f;
  if (!json::FromValue(*in, &f)) return false;
  return f.Distinctive();
}

struct Issue {
  int issue = 0;
};
BOOST_DESCRIBE_STRUCT(Issue, (), (issue))
struct Folded {
  int issue = 0;
  std::string dup_of;
};
BOOST_DESCRIBE_STRUCT(Folded, (), (issue, dup_of))
struct Reason {
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(Reason, (), (reason))

}  // namespace bugfiling

Status BugFiling(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  std::optional<Error> first;
  for (const OrgID& org : ids) {
    Status st = settleWithdrawnBugs(env, ctx, org);
    if (st) st = fileOrgBugs(env, ctx, org);
    if (st) continue;
    if (bugfiling::isRateLimited(st.error())) break;
    if (!first) first = Error::Prefix("org " + org.Text(), st.error());
  }
  Status counts = bugXorgCounts(env, ctx, ids);
  if (first) return Fail(*first);
  return counts;
}

Status settleWithdrawnBugs(Env& env, const Context& ctx, const OrgID& org) {
  namespace db = bugfiling::db;
  std::vector<db::ListBugsWithdrawnInFlightRow> rows;
  KORVEL_TRY(env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    rows = KORVEL_TRY(db::ListBugsWithdrawnInFlight(ctx, tx, org));
    return Ok();
  }));
  for (const db::ListBugsWithdrawnInFlightRow& row : rows) {
    Result<int> found = env.bugs()->FindFiled(ctx, row.id, row.created_at - bugfiling::minutes(1));
    if (!found) {
      if (As<github::RateLimitError>(found.error()))
        return Fail(bugfiling::rateLimited(found.error()));
      return Fail(
          Error::Prefix(fmt::format("bug report {} (withdrawn in flight)", row.id), found.error()));
    }
    int n = *found > 0 ? *found : 0;
    KORVEL_TRY(env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::SettleBugWithdrawn(ctx, tx, {org, row.id, n}));
      core::Audit(ctx, tx, bugfiling::kActor, "bug.filed.withdrawn", row.id,
                  bugfiling::Issue{*found});
      return Ok();
    }));
  }
  return Ok();
}

Status fileOrgBugs(Env& env, const Context& ctx, const OrgID& org) {
  namespace db = bugfiling::db;
  std::vector<db::ListBugsToFileRow> rows;
  KORVEL_TRY(env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    rows = KORVEL_TRY(db::ListBugsToFile(ctx, tx, {org, env.clock().Now(), bugfiling::kPerOrg}));
    return Ok();
  }));
  for (db::ListBugsToFileRow& row : rows) {
    BugRow r;
    static_cast<db::ListBugsToFileRow&>(r) = std::move(row);
    KORVEL_TRY(fileBug(env, ctx, org, r));
  }
  return Ok();
}

Status fileBug(Env& env, const Context& ctx, const OrgID& org, const BugRow& row) {
  namespace db = bugfiling::db;
  using bugfiling::kActor;
  auto refuse = [&](std::string_view code, std::string_view reason) {
    return env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::RefuseBugFiling(ctx, tx, {org, row.id, std::string(code)}));
      core::Audit(ctx, tx, kActor, "bug.filing.refused", row.id,
                  bugfiling::Reason{std::string(reason)});
      return Ok();
    });
  };

  // 1-2: the issue text and the filing scan; neither counts as an attempt.
  Result<BugIssueText> text = bugIssueText(row.id, row.report.text);
  if (!text) {
    env.alert(ctx, org, "bug-filing-refused",
              fmt::format("bug report {} can't be filed ({}); a person looks", row.id,
                          text.error().text()));
    return refuse("unfileable", "unfileable");
  }
  if (bugScanHit(row.report.text, text->title)) {
    env.alert(ctx, org, "bug-filing-refused",
              fmt::format("bug report {}: the filing scan found a secret; it isn't filed and waits "
                          "for a person",
                          row.id));
    return refuse("scan_refused", "scan");
  }
  bool fold = bugfiling::distinctive(row.report.text);

  // 4: the claim, and the duplicate target when the report may be folded.
  int32_t n = row.filing_attempts + 1;
  bool claimed = false;
  std::optional<db::FindBugDupTargetRow> target;
  int32_t reporters = 0;
  KORVEL_TRY(env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    int64_t changed = KORVEL_TRY(db::ClaimBugFiling(
        ctx, tx, {org, row.id, env.clock().Now() + bugfiling::Delay(n), row.filing_attempts}));
    claimed = changed > 0;
    if (!claimed || !fold) return Ok();
    Result<db::FindBugDupTargetRow> t =
        db::FindBugDupTarget(ctx, tx, {org, row.fingerprint, row.id});
    if (!t && Is(t.error(), store::kErrNoRows)) return Ok();
    if (!t) return Fail(t.error());
    if (!t->issue_number) return Ok();
    target = *t;
    reporters = KORVEL_TRY(db::CountBugReporters(ctx, tx, {org, t->id, row.reporter}));
    return Ok();
  }));
  if (!claimed) return Ok();

  // 5-7: an issue an earlier attempt made, else a "+1" on the target, else
  // a new issue.
  int issue = 0;
  bool folded = false;
  std::optional<Error> failed;
  bool filing_call = false;
  if (bugfiling::inFlight(row.last_error)) {
    Result<int> found = env.bugs()->FindFiled(ctx, row.id, row.created_at - bugfiling::minutes(1));
    if (!found) {
      failed = found.error();
      filing_call = true;
    } else if (*found > 0) {
      issue = *found;
    }
  }
  if (!failed && issue == 0 && target) {
    Result<int64_t> c = env.bugs()->Comment(
        ctx, *target->issue_number,
        fmt::format("+1: the same problem was reported again in this org. Reporters in this org: "
                    "{}.",
                    reporters));
    if (c) {
      folded = true;
      issue = *target->issue_number;
    } else if (bugfiling::gone(c.error())) {
      target.reset();
    } else {
      failed = c.error();
    }
  }
  if (!failed && issue == 0) {
    Result<int> filed = env.bugs()->FileIssue(ctx, text->title, text->body, text->labels);
    if (filed) {
      issue = *filed;
    } else {
      failed = filed.error();
      filing_call = true;
    }
  }
  if (failed) return bugFilingFailed(env, ctx, org, row.id, n, filing_call, *failed);

  // 9: the record; a report withdrawn meanwhile is settled instead.
  return env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    int64_t changed = folded ? KORVEL_TRY(db::MarkBugFolded(ctx, tx, {org, row.id, target->id}))
                             : KORVEL_TRY(db::MarkBugFiled(ctx, tx, {org, row.id, issue}));
    if (changed > 0) {
      if (folded)
        core::Audit(ctx, tx, kActor, "bug.filed", row.id, bugfiling::Folded{issue, target->id});
      else
        core::Audit(ctx, tx, kActor, "bug.filed", row.id, bugfiling::Issue{issue});
      return Ok();
    }
    KORVEL_TRY(db::SettleBugWithdrawn(ctx, tx, {org, row.id, folded ? 0 : issue}));
    if (!folded)
      core::Audit(ctx, tx, kActor, "bug.filed.withdrawn", row.id, bugfiling::Issue{issue});
    return Ok();
  });
}

Status bugFilingFailed(Env& env, const Context& ctx, const OrgID& org, const std::string& id,
                       int32_t n, bool filing_call, const Error& err) {
  namespace db = bugfiling::db;
  Time next = env.clock().Now() + bugfiling::Delay(n);
  std::string code;
  if (const github::RateLimitError* rl = As<github::RateLimitError>(err)) {
    code = "rate_limited";
    next = rl->Until;
  } else if (filing_call && github::Retryable(err)) {
    code = "unknown_outcome";
  } else if (const github::APIError* a = As<github::APIError>(err)) {
    code = fmt::format("github_{}", a->Status);
  } else if (github::Retryable(err)) {
    code = "network";
  } else {
    code = "refused";
  }
  KORVEL_TRY(env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    return db::FailBugFiling(ctx, tx, {org, id, code, next});
  }));
  if (n == bugfiling::kStuckAt)
    env.alert(
        ctx, org, "bug-filing-stuck",
        fmt::format("bug report {} failed to file {} times (last: {}); it keeps trying every 6 h",
                    id, bugfiling::kStuckAt, code));
  if (code == "rate_limited") return Fail(bugfiling::rateLimited(err));
  return Ok();
}

Status bugXorgCounts(Env& env, const Context& ctx, const std::vector<OrgID>& ids) {
  namespace db = bugfiling::db;
  std::map<std::string, std::vector<db::ListBugXorgRow>> rows;
  std::map<std::string, std::set<std::string>> orgsOf;
  for (const OrgID& id : ids) {
    const std::string& org = id.Text();
    Status st = env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      rows[org] = KORVEL_TRY(db::ListBugXorg(ctx, tx, org));
      return Ok();
    });
    if (!st)
      return Fail(Error::Prefix(fmt::format("bug cross-org count: org {}", org), st.error()));
    for (const db::ListBugXorgRow& r : rows[org]) orgsOf[r.xorg_fingerprint].insert(org);
  }
  for (const OrgID& id : ids) {
    const std::string& org = id.Text();
    std::vector<db::SetBugXorgCountParams> updates;
    for (const db::ListBugXorgRow& r : rows[org]) {
      auto others = static_cast<int32_t>(orgsOf[r.xorg_fingerprint].size()) - 1;
      if (r.xorg_count != others) updates.push_back({id, r.id, others});
    }
    if (updates.empty()) continue;
    Status st = env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      for (const db::SetBugXorgCountParams& u : updates)
        KORVEL_TRY(db::SetBugXorgCount(ctx, tx, u));
      return Ok();
    });
    if (!st)
      return Fail(Error::Prefix(fmt::format("bug cross-org count: org {}", org), st.error()));
  }
  return Ok();
}

Status BugEditCheck(Env& env, const Context& ctx) {
  namespace db = bugfiling::db;
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  std::optional<Error> first;
  auto keep = [&](const std::string& org, const Error& err) {
    if (!first) first = Error::Prefix("org " + org, err);
  };
  for (const OrgID& id : ids) {
    const std::string& org = id.Text();
    std::vector<db::ListBugsToEditCheckRow> rows;
    Status listed = env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      rows = KORVEL_TRY(db::ListBugsToEditCheck(ctx, tx, org));
      return Ok();
    });
    if (!listed) {
      keep(org, listed.error());
      continue;
    }
    for (const db::ListBugsToEditCheckRow& row : rows) {
      int number = row.issue_number.value_or(0);
      Result<github::Issue> got = env.bugs()->Issue(ctx, number);
      std::string reason;
      if (!got && As<github::RateLimitError>(got.error())) {
        if (first) return Fail(*first);
        return Ok();
      }
      if (!got && bugfiling::gone(got.error()))
        reason = "the issue is gone or moved";
      else if (!got)
        reason = "its issue couldn't be read back";
      else if (!got->ByApp)
        reason = "the issue isn't the App's";
      else if (got->EditedByOther)
        reason = "its body was edited by someone other than the App";
      else
        continue;
      Status st = env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
        int64_t changed =
            KORVEL_TRY(db::MarkBugForeignEdit(ctx, tx, {id, row.id, env.clock().Now()}));
        if (changed > 0)
          core::Audit(ctx, tx, "system:bug-edit-check", "bug.issue.foreign_edit", row.id,
                      bugfiling::Issue{number});
        return Ok();
      });
      if (!st) {
        keep(org, st.error());
        continue;
      }
      env.alert(ctx, id, "bug-issue-foreign-edit",
                fmt::format("bug report {} (issue #{}): {}; the export drops it", row.id, number,
                            reason));
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace korvel::jobs
