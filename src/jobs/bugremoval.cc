// The bug removal job: scrubs the issue of each report that was withdrawn
// or closed long enough ago, then marks the row removed (with the reports
// folded into its issue), which clears what is left of its content.
#include "store/db/bugremoval.h"

#include <fmt/format.h>

#include <array>
#include <boost/describe.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/bug_status.h"
#include "base/ids.h"
#include "base/json_impl.h"
#include "bugintake/github/client.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "jobs/bugremoval_state.h"
#include "jobs/runner.h"
#include "store/db/bugs.h"
#include "store/store.h"

namespace korvel::jobs {
namespace bugremoval {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;

constexpr std::string_view kActor = "system:bug-removal";
constexpr auto kRetention = std::chrono::seconds(7'776'000);  // 90 days after closing
constexpr int32_t kPerOrg = 50;

struct Detail {
  std::string reason;
  std::optional<int32_t> issue;
  std::optional<std::string> dup_of;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"issue", "dup_of"};
};
BOOST_DESCRIBE_STRUCT(Detail, (), (reason, issue, dup_of))

}  // namespace bugremoval

Status BugRemoval(Env& env, const Context& ctx) {
  namespace db = bugremoval::db;
  std::vector<OrgID> ids = KORVEL_TRY(env.orgs(ctx));
  std::optional<Error> first;
  auto done = [&]() -> Status {
    if (first) return Fail(*first);
    return Ok();
  };
  for (const OrgID& org : ids) {
    const std::string& text = org.Text();
    std::vector<db::ListBugsToRemoveRow> rows;
    Status listed = env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      rows = KORVEL_TRY(db::ListBugsToRemove(
          ctx, tx, {org, env.clock().Now() - bugremoval::kRetention, bugremoval::kPerOrg}));
      return Ok();
    });
    if (!listed) {
      if (!first) first = Error::Prefix("org " + text, listed.error());
      continue;
    }
    for (const db::ListBugsToRemoveRow& row : rows) {
      Status st = removeBug(env, ctx, org, row);
      if (st) continue;
      if (As<github::RateLimitError>(st.error())) return done();
      bugRemovalPage(env, ctx, org, row.id, st.error());
      if (!first)
        first = Error::Prefix(fmt::format("org {}: bug report {}", text, row.id), st.error());
    }
  }
  return done();
}

Status removeBug(Env& env, const Context& ctx, const OrgID& org,
                 const store::db::ListBugsToRemoveRow& row) {
  namespace db = bugremoval::db;
  using bugremoval::Detail;
  const BugStatus status = KORVEL_TRY(ParseEnum<BugStatus>(row.status));
  Detail detail{.reason = status == BugStatus::kWithdrawn ? "withdrawn" : "retention"};
  if (row.issue_number) {
    detail.issue = *row.issue_number;
    KORVEL_TRY(env.remover()->RemoveFiled(ctx, row.id, *row.issue_number));
  }
  return env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    int64_t changed = KORVEL_TRY(db::MarkBugRemoved(ctx, tx, {org, row.id}));
    if (changed == 0) return Ok();
    core::Audit(ctx, tx, bugremoval::kActor, "bug.removed", row.id, detail);
    if (!row.issue_number || row.dup_of) return Ok();
    std::vector<std::string> dups = KORVEL_TRY(db::ListBugDupsOf(ctx, tx, {org, row.id}));
    for (const std::string& dup : dups) {
      KORVEL_TRY(db::MarkBugRemoved(ctx, tx, {org, dup}));
      core::Audit(ctx, tx, bugremoval::kActor, "bug.removed", dup,
                  Detail{.reason = "issue_removed", .dup_of = row.id});
    }
    return Ok();
  });
}

void bugRemovalPage(Env& env, const Context& ctx, const OrgID& org, const std::string& id,
                    const Error& err) {
  {
    BugRemovalState& s = env.bugRemovalState();
    MutexLock l(s.mu);
    if (!s.paged.insert(id).second) return;
  }
  env.alert(ctx, org, "bug-removal-failed",
            fmt::format("bug report {} couldn't be removed from GitHub; retried hourly: {}", id,
                        err.text()));
}

}  // namespace korvel::jobs
