// The device reaper: plans what to do with an org's stale devices (every
// step written down under a run id before anything happens), then applies a
// stored plan. Two brakes: a cap on the forgets of one automatic run, and a
// pause (the org setting or a cohort of devices that fell silent together)
// under which only a forced apply acts.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/fleet/device_release.h"
#include "core/fleet/devices.h"
#include "core/org/settings.h"
#include "core/ports/jobs.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "jobs/runner.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/jobs.h"
#include "store/db/pki.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::ReapPlan);

namespace korvel::jobs {
namespace reaper {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;
using core::ReapAction;
using core::ReapPlan;
using std::chrono::days;

// Only the fallback: an org's reaper_forget_after setting replaces it.
constexpr days kDefaultForgetAfter{90};
// The limits of 14 and 30 days are also written out in the reasons and the warning text below, so
// a changed constant needs its text changed too.
constexpr days kWarnAhead{14};
constexpr days kPendingLimit{14};
constexpr days kTerminalAge{30};
constexpr days kCodesAfter{30};
// With kQuietTo this bounds a window one day wide, lower end included and upper end not, so a
// device counts towards the cohort for a single day of its silence.
constexpr days kQuietFrom{14};
constexpr days kQuietTo{15};
constexpr std::string_view kActor = "system:reaper";

// What the audit line of an applied step carries; the run id leads back to the stored plan.
struct ActionDetail {
  std::string reason;
  std::string run;
};
BOOST_DESCRIBE_STRUCT(ActionDetail, (), (reason, run))

std::string Day(Time t) { return FormatRFC3339(t).substr(0, 10); }

}  // namespace reaper

const Error kErrReaperPaused = NewError("reaper: paused for this org");

// A device bears config if it is outside the default zone, has a profile or a site, or is the
// target of a name, as "device:" plus its id. The device's own fields come first, which saves
// reading the names.
Result<bool> configBearing(const Context& ctx, store::Tx& tx, const store::db::Device& d) {
  namespace db = reaper::db;
  if (d.zone != "default" || !d.profiles.empty() || d.site_id.has_value()) return true;
  std::vector<db::Name> names = KORVEL_TRY(db::ListNames(ctx, tx, tx.Org()));
  std::string target = "device:" + d.id;
  for (const db::Name& n : names)
    if (n.target == target) return true;
  return false;
}

// A certificate that ends exactly at the given time no longer counts as live, nor does a revoked
// one.
Result<bool> hasLiveCert(const Context& ctx, store::Tx& tx, const DeviceID& device, Time at) {
  namespace db = reaper::db;
  std::vector<db::IssuedCert> certs =
      KORVEL_TRY(db::ListDeviceCerts(ctx, tx, {.org_id = tx.Org(), .id = device}));
  for (const db::IssuedCert& c : certs)
    if (c.not_after > at && c.state != CertState::kRevoked) return true;
  return false;
}

// Changes no device: it sorts the org's devices by status and age, stores the resulting steps and
// audits them in one transaction. A paused plan is stored as well, so that a forced Apply can
// still find it by its run id.
Result<core::ReapPlan> Plan(Env& env, const Context& ctx, const OrgID& org) {
  namespace db = reaper::db;
  using reaper::ReapAction;
  reaper::ReapPlan plan{.run_id = NewID("reap"), .org = org.Text()};
  // Read once, so that every age in the plan is measured from the same moment.
  Time at = env.clock().Now();
  Status st = env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    core::SettingsMap settings = KORVEL_TRY(core::Settings(ctx, tx));
    if (auto it = settings.find("reaper"); it != settings.end()) {
      std::string v;
      // Without the setting the reaper runs; a value that doesn't decode or is anything but "on"
      // pauses it.
      plan.paused = !json::Unmarshal(it->second, &v) || v != "on";
    }
    Duration forget_after =
        core::SettingDuration(settings, "reaper_forget_after", reaper::kDefaultForgetAfter);
    std::vector<db::Device> devices = KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()));
    int64_t active = 0, quiet = 0;
    std::vector<ReapAction> forgets;
    for (const db::Device& d : devices) {
      if (d.status == DeviceStatus::kActive) {
        ++active;
        // A device that was never seen counts as silent since its creation.
        Duration q = at - d.last_seen.value_or(d.created_at);
        if (q >= reaper::kQuietFrom && q < reaper::kQuietTo) ++quiet;
      } else if (d.status == DeviceStatus::kDormant) {
        if (d.kind != DeviceKind::kEndpoint && d.kind != DeviceKind::kMobile) continue;
        // With the default of 90 days, a device dormant for 76 days or less gets no step, one past
        // 76 and up to 90 gets a warning, and one past 90 is up for forgetting.
        Time forget_at = std::chrono::time_point_cast<Time::duration>(d.status_at + forget_after);
        if (at > forget_at) {
          if (KORVEL_TRY(configBearing(ctx, tx, d))) {
            // Past its date, a config-bearing device is put on the docket instead of being
            // forgotten. One with a live certificate gets no step at all until a later plan finds
            // that certificate ended or revoked.
            plan.actions.push_back({d.id, "docket", "config-bearing: an Admin decides"});
          } else if (!KORVEL_TRY(hasLiveCert(
                         ctx, tx, KORVEL_TRY(ids::Known<DeviceID>("device id", d.id)), at))) {
            forgets.push_back({d.id, "forget", "dormant since " + FormatRFC3339(d.status_at)});
          }
        } else if (at > forget_at - reaper::kWarnAhead) {
          plan.actions.push_back({d.id, "warn", "forget on " + reaper::Day(forget_at)});
        }
      } else if (d.status == DeviceStatus::kPending) {
        if (at - d.created_at > reaper::kPendingLimit)
          plan.actions.push_back({d.id, "purge-pending", "never approved in 14 d"});
      } else if (d.status == DeviceStatus::kRevoked || d.status == DeviceStatus::kDecommissioned) {
        if (at - d.status_at <= reaper::kTerminalAge) continue;
        // A row's id not of its form is skipped, as a failed read is.
        Result<DeviceID> id = ids::Known<DeviceID>("device id", d.id);
        // An id that doesn't parse becomes a failed result, so one bad row costs only its own step
        // and not the whole plan.
        Result<bool> live = id ? hasLiveCert(ctx, tx, *id, at) : Result<bool>(Fail(id.error()));
        if (live && !*live)
          plan.actions.push_back({d.id, "archive-terminal", Text(d.status) + " for 30 d"});
      }
    }
    // The share must be above a fifth: of 10 active devices, 2 quiet ones don't pause the org and
    // 3 do. The quiet devices are themselves among the active.
    if (active > 0 && static_cast<double>(quiet) > 0.2 * static_cast<double>(active)) {
      plan.cohort_alarm =
          fmt::format("{} of {} active devices went quiet within one day", quiet, active);
      plan.paused = true;
    }
    // A tenth of all the org's devices, rounded down, and at most 25: 120 devices allow 12
    // forgets, 300 allow 25, and fewer than 10 allow none. The rest go to waiting, which only a
    // forced apply acts on.
    size_t cap = std::min<size_t>(devices.size() / 10, 25);
    std::vector<ReapAction> waiting;
    for (size_t i = 0; i < forgets.size(); ++i)
      (i < cap ? plan.actions : waiting).push_back(std::move(forgets[i]));
    if (!waiting.empty()) plan.waiting = std::move(waiting);
    // Added to every plan, even for an org with no devices; the empty device marks a step for the
    // whole org.
    plan.actions.push_back({"", "release-addresses", "holds past 30 d"});
    plan.actions.push_back({"", "purge-codes", "30 d after expiry or exhaustion"});
    KORVEL_TRY(db::InsertReapPlan(ctx, tx,
                                  {.org_id = tx.Org(),
                                   .run_id = plan.run_id,
                                   .plan = {json::Marshal(plan)},
                                   .state = plan.paused ? "paused" : "planned"}));
    core::Audit(ctx, tx, reaper::kActor, "reap.plan", plan.run_id, plan);
    return Ok();
  });
  if (!st) return Fail(st.error());
  // Raised only after the transaction has succeeded, so the alarm speaks of a plan that is stored.
  if (!plan.cohort_alarm.empty())
    env.alert(ctx, org, "reaper-cohort", plan.cohort_alarm + ": the reaper paused this org");
  return plan;
}

// Carries out the steps as stored, not as a new look at the devices would give them, so each
// destructive step reads its device again. All steps and the change of state share one
// transaction.
Result<core::ReapPlan> Apply(Env& env, const Context& ctx, const OrgID& org,
                             std::string_view run_id, bool force) {
  namespace db = reaper::db;
  using reaper::ReapAction;
  reaper::ReapPlan plan;
  std::vector<std::string> warned;
  bool held = false;
  Time at = env.clock().Now();
  Status st = env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Starts the list afresh, so that a repeated run of this callback couldn't name a device
    // twice.
    warned.clear();
    db::ReapPlan row =
        KORVEL_TRY(db::GetReapPlan(ctx, tx, {.org_id = tx.Org(), .run_id = std::string(run_id)}));
    std::string_view text = row.plan.text;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
      text.remove_prefix(1);
    // Leading blanks are passed over, then anything but an object, such as null or an array, is
    // refused before it is decoded.
    if (text.empty() || text.front() != '{')
      return Fail(core::Refusef("reap run {}: the stored plan isn't a JSON object", run_id));
    plan = {};
    if (Status d = json::Unmarshal(row.plan.text, &plan); !d)
      return Fail(core::Refusef("reap run {}: the stored plan doesn't decode: {}", run_id,
                                d.error().text()));
    if (plan.paused && !force) {
      // Being held isn't a failure of the transaction: it ends well with nothing done, and the
      // refusal is made after it.
      held = true;
      return Ok();
    }
    std::vector<ReapAction> steps = plan.actions;
    if (force && plan.waiting)
      steps.insert(steps.end(), plan.waiting->begin(), plan.waiting->end());
    for (const ReapAction& a : steps) {
      if (a.action == "warn") {
        warned.push_back(a.device + " (" + a.reason + ")");
      } else if (a.action == "forget" || a.action == "archive-terminal") {
        Result<db::Device> d =
            db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = NamedDevice(a.device)});
        // A device that can't be read is passed over, and the continue also skips the audit line
        // below.
        if (!d) continue;
        Status f = core::Forget(ctx, tx, a.action, plan.run_id, *d, at);
        if (!f) {
          // A refusal concerns this device alone, so the run goes on; any other error ends the
          // whole apply.
          if (Is(f.error(), core::kErrRefused)) continue;
          return f;
        }
      } else if (a.action == "purge-pending") {
        Result<db::Device> d =
            db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = NamedDevice(a.device)});
        // A device approved since the plan was made is no longer pending and must not be purged.
        if (!d || d->status != DeviceStatus::kPending) continue;
        // The row's id, of its form.
        KORVEL_TRY(
            core::PurgePending(ctx, tx, KORVEL_TRY(ids::Known<DeviceID>("device id", d->id))));
      } else if (a.action == "purge-codes") {
        KORVEL_TRY(db::PurgeJoinCodes(
            ctx, tx, {.org_id = tx.Org(), .expires_at = at - reaper::kCodesAfter}));
      } else if (a.action == "release-addresses") {
        KORVEL_TRY(db::ReleaseExpiredLeases(ctx, tx, tx.OrgText()));
      }
      // Reached only by steps that weren't skipped. A "docket" step matches no branch above, so
      // this line is all that applying it does.
      core::Audit(ctx, tx, reaper::kActor, "reap." + a.action, a.device,
                  reaper::ActionDetail{.reason = a.reason, .run = plan.run_id});
    }
    KORVEL_TRY(db::SetReapPlanState(
        ctx, tx, {.org_id = tx.Org(), .run_id = plan.run_id, .state = "applied"}));
    KORVEL_TRY(core::Bump(ctx, tx));
    return Ok();
  });
  if (!st) return Fail(st.error());
  if (held) return Fail(kErrReaperPaused);
  // One alarm for the whole run, raised after the transaction so that a failed apply warns of
  // nothing.
  if (!warned.empty())
    env.alert(ctx, org, "reaper-warn",
              fmt::format("devices to be forgotten in 14 d: [{}]", fmt::join(warned, " ")));
  return plan;
}

// Plans and applies for each live org, never with force. A paused org counts as a success, its
// plan left stored; any other error is that org's failure.
Status ReapAll(Env& env, const Context& ctx) {
  std::vector<OrgID> ids = KORVEL_TRY(liveOrgs(env, ctx));
  return env.eachOrgPass("reaper", ids, [&](const OrgID& org) -> Status {
    core::ReapPlan plan = KORVEL_TRY(Plan(env, ctx, org));
    Result<core::ReapPlan> applied = Apply(env, ctx, org, plan.run_id, false);
    if (!applied && !Is(applied.error(), kErrReaperPaused)) return Fail(applied.error());
    return Ok();
  });
}

}  // namespace korvel::jobs
