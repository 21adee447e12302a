// Stuck detection (jobs that stopped succeeding or never did, read
// failures, orgs whose machines all went silent) and the scheduler
// heartbeat's properties.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "core/core.h"
#include "core/fleet/devices.h"
#include "core/ports/jobs.h"
#include "core/service/errors.h"
#include "jobs/runner.h"
#include "store/db/jobs.h"
#include "store/db/jobs_runner.h"
#include "store/store.h"

namespace korvel::jobs {
namespace stuck {

using std::chrono::hours;
using std::chrono::seconds;

// The comparison is strict, so a device seen exactly two hours ago still counts as heard from. The
// org-silent text spells out "2 h" by hand and must change together with this value.
constexpr hours kSilent{2};
// One budget for both of the heartbeat's transactions: they share a context, so a slow first read
// leaves less time for the progress read.
constexpr seconds kBeatReads{5};

}  // namespace stuck

// Checks the job records, then the org list, then each org's devices. Without the records or the
// org list it alarms and stops, while a failed device read costs only that org: the loop goes on
// and the first such error is returned at the end.
Status StuckDetect(Env& env, const Context& ctx, const std::vector<Job>& table) {
  using namespace stuck;
  Time t = env.clock().Now();
  std::vector<store::db::JobRun> runs;
  Status read = env.core().DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    runs = KORVEL_TRY(store::db::ListJobRuns(ctx, tx));
    return Ok();
  });
  if (!read) {
    env.alertAs(ctx, std::nullopt, "job-read-failed", "job_runs",
                "job_runs: " + read.error().text());
    return Fail(Error::Prefix("stuck-detect: job_runs", read.error()));
  }
  // Holds pointers into runs, which must not grow or be reordered while the map is in use.
  std::map<std::string, const store::db::JobRun*, std::less<>> by_name;
  for (const store::db::JobRun& r : runs) by_name[r.name] = &r;

  for (const Job& j : table) {
    // The pass under way can't have recorded its own success yet, so a first run would report
    // itself as never run.
    if (j.Name == "stuck-detect") continue;
    auto it = by_name.find(j.Name);
    const store::db::JobRun* rec = it == by_name.end() ? nullptr : it->second;
    // The CT watch reports its unavailable source itself.
    if (j.Name == "ct-watch" && rec && ctSourceCovered(t, j.Interval, *rec)) continue;
    if (rec && rec->last_ok) {
      // One missed run is tolerated: with a one-hour interval, a success 2 h ago passes and one 2
      // h 1 min ago alarms.
      if (t - *rec->last_ok > 2 * j.Interval)
        env.alertAs(ctx, std::nullopt, "job-missed-run", j.Name,
                    fmt::format("{} last ok {}", j.Name, FormatRFC3339(*rec->last_ok)));
      continue;
    }
    // Reached with no record at all and also with a record that holds no success, so a job that
    // runs but always fails lands here.
    env.alertAs(ctx, std::nullopt, "job-never-ran", "job " + j.Name, j.Name);
  }

  Result<std::vector<OrgID>> ids = env.orgs(ctx);
  if (!ids) {
    env.alertAs(ctx, std::nullopt, "job-read-failed", "orgs", "orgs: " + ids.error().text());
    return Fail(Error::Prefix("stuck-detect: orgs", ids.error()));
  }
  std::optional<Error> first;
  for (const OrgID& id : *ids) {
    const std::string& org = id.Text();
    Result<std::vector<store::db::Device>> devs = core::ListDevices(env.core(), ctx, id);
    if (!devs) {
      env.alertAs(ctx, id, "job-read-failed", "devices", "devices: " + devs.error().text());
      if (!first)
        first = Error::Prefix(fmt::format("stuck-detect: org {} devices", org), devs.error());
      continue;
    }
    int64_t active = 0, silent = 0;
    for (const store::db::Device& d : *devs) {
      if (d.status != DeviceStatus::kActive) continue;
      ++active;
      // A device that never checked in counts as silent.
      if (!d.last_seen || t - *d.last_seen > kSilent) ++silent;
    }
    // Without the first test an org with no active device would match, 0 being equal to 0. With 3
    // active devices, 2 silent ones raise nothing and 3 do.
    if (active > 0 && silent == active)
      env.alertAs(ctx, id, "org-silent", "org",
                  fmt::format("no check-ins from any of {} active devices in 2 h", active));
  }
  if (first) return Fail(*first);
  return Ok();
}

// Starts from defaults and lays over them what the database gives. It returns properties even when
// the reads fail, so a database fault doesn't stop the heartbeat.
Props beatProps(Env& env, const Context& ctx) {
  Props p{{"edge_pin", "none"},
          {"edge_version", "none"},
          {"rollout", "none"},
          {"controller", env.core().ControllerID},
          {"build", env.build()}};
  if (ReleasePin pin = env.release()->Pin(); !pin.Version.empty())
    p["edge_pin"] = fmt::format("{}/{}", pin.Version, pin.MinCounter);
  Context reads = ctx.WithTimeout(stuck::kBeatReads);
  std::optional<std::string> running_digest;
  Props read;
  Status st = env.core().DB->InInstance(reads, [&](store::Tx& tx) -> Status {
    // Both results start empty on entry, so if the body is run again nothing from an earlier
    // attempt is left in them.
    read.clear();
    running_digest.reset();
    Result<store::db::HeartbeatEdgeMarkRow> mark = store::db::HeartbeatEdgeMark(reads, tx);
    if (mark) {
      read["edge_version"] = mark->version;
      read["edge_counter"] = std::to_string(mark->counter);
    } else if (!Is(mark.error(), store::kErrNoRows)) {
      return Fail(mark.error());
    }
    Result<store::db::HeartbeatRolloutRow> ro = store::db::HeartbeatRollout(reads, tx);
    if (!ro) return Is(ro.error(), store::kErrNoRows) ? Ok() : Status(Fail(ro.error()));
    if (!ro->rollout_id) {
      read["rollout"] = "adopted";
    } else if (ro->state) {
      read["rollout"] = fmt::format("{}:{}", *ro->rollout_id, *ro->state);
      if (*ro->state == RolloutState::kRunning && ro->digest) running_digest = *ro->digest;
    }
    return Ok();
  });
  // The reads count only as a whole: a failed rollout read drops an edge mark already read, and
  // "unknown" keeps the failure apart from a true "none".
  if (!st) {
    p["edge_version"] = "unknown";
    p["rollout"] = "unknown";
    p.erase("edge_counter");
    return p;
  }
  for (auto& [k, v] : read) p[k] = v;
  if (!running_digest) return p;
  RolloutProgress prog;
  Time t = env.clock().Now();
  // Only a running rollout with a digest gets this far. A failure here is logged and leaves out
  // the three progress properties, but keeps what the first transaction found.
  Status ps = env.core().DB->InInstanceRead(reads, [&](store::Tx& tx) -> Status {
    prog = KORVEL_TRY(env.rolloutProgress()->Progress(reads, tx, *running_digest, t));
    return Ok();
  });
  if (!ps) {
    Logf("jobs: heartbeat: the rollout's progress: {}", ps.error().text());
    return p;
  }
  p["rollout_progress"] = fmt::format("{}/{}", prog.Done, prog.Total);
  p["rollout_in_flight"] = std::to_string(prog.InFlight);
  p["rollout_oldest_s"] =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(prog.Oldest).count());
  return p;
}

}  // namespace korvel::jobs
