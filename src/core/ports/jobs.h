// The job runner as the core service asks it: the reaper's plan and apply,
// a named periodic job now, the edge convergence and placement runs, the
// rings sync, the edge release gate's rollouts, the audit-lock report and
// the bug-watch pass, with their records. Core holds one, never null; the
// control role installs the built one (over its jobs::Runner and edge
// release gate) once at start-up. Every method may be called from any task
// at the same time.
//
// Jobs is the interface; DefaultJobs, the default, is an instance without a
// job runner: Runs() is false, the edge rollout refuses with "refused by
// policy: this instance has no edge release gate (edge is off)" and every
// other call with kErrNoJobRunner ("refused by policy: no job runner"),
// before anything is written.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/converge_state.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/ports/placement_records.h"
#include "core/service/errors.h"
#include "store/locks.h"

namespace korvel::core {

// One device's step in a reap plan.
struct ReapAction {
  std::string device;
  std::string action;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(ReapAction, (), (device, action, reason))

// A stored reap plan, as device reap answers it.
struct ReapPlan {
  std::string run_id;
  std::string org;
  bool paused = false;
  std::vector<ReapAction> actions;
  // The forgets over the cap, carried out only by a forced apply; null
  // when there are none.
  std::optional<std::vector<ReapAction>> waiting;
  std::string cohort_alarm;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"cohort_alarm"};
};
BOOST_DESCRIBE_STRUCT(ReapPlan, (), (run_id, org, paused, actions, waiting, cohort_alarm))

// What the edge replace and restart runs ask of the placement lock's holder.
struct PlacementAsk {
  OrgID org;
  NamedDevice device;  // as the operator gave it
  std::string kind;
  bool ack_only_live = false;
  std::string ref, actor;
  bool org_role = false;  // the caller is not the operator (restart only)
};

// The signed rings membership as mirrored, as the rings sync answers it;
// the ladder part as the sync fills it. (The mirror's read is
// core/release/rings_mirror.h.)
struct RingsMirror {
  int64_t version = 0;
  std::optional<Time> expires_at;
  std::vector<std::string> canary_orgs;
  std::vector<std::string> canary_kids;
  bool changed = false;
  std::optional<json::RawJson> ladder;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"expires_at", "ladder"};
};
BOOST_DESCRIBE_STRUCT(RingsMirror, (),
                      (version, expires_at, canary_orgs, canary_kids, changed, ladder))

// The counts of one bug-watch pass.
struct BugWatchCounts {
  int64_t cased = 0;
  int64_t to_person = 0;
  int64_t dropped_edited = 0;
  int64_t duplicates = 0;
  int64_t deferred = 0;
  int64_t capped = 0;
};
BOOST_DESCRIBE_STRUCT(BugWatchCounts, (),
                      (cased, to_person, dropped_edited, duplicates, deferred, capped))

// One judged document of one infrastructure machine, as the convergence
// job and the edge converge verb see it. Doc is empty for "RENDER-FAILED";
// Detail holds the judge's detail record, or the render error's text as a
// JSON string.
struct NodeVerdict {
  std::string device;
  std::string kind;
  std::string name;
  std::string doc;
  ConvergeState state{};
  std::optional<json::RawJson> detail;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"detail"};
  bool operator==(const NodeVerdict&) const = default;
};
BOOST_DESCRIBE_STRUCT(NodeVerdict, (), (device, kind, name, doc, state, detail))

// The doctor's view of the audit-lock watch.
struct AuditLockPage {
  std::string org;
  Time opened_at{};
  std::string why;
  bool paged = false;
};
BOOST_DESCRIBE_STRUCT(AuditLockPage, (), (org, opened_at, why, paged))
struct AuditLockReport {
  std::map<std::string, store::LockCount> orgs;  // recent = the last 5 minutes
  int64_t other_idle_kills = 0;
  std::vector<AuditLockPage> open;  // by org id
  std::string rule;
};
BOOST_DESCRIBE_STRUCT(AuditLockReport, (), (orgs, other_idle_kills, open, rule))

// What BugWatchNow answers while a pass runs.
inline const Error kErrBugWatchRunning =
    NewError("a bug-watch pass is running now; try again when it ends");

namespace ports {

// What the default answers: "refused by policy: no job runner" (Is
// kErrRefused), for a caller that passes it apart from the runner's own
// failures.
inline const Error kErrNoJobRunner = Error::Wrap(kErrRefused, "no job runner");

class Jobs {
 public:
  virtual ~Jobs() = default;

  // Whether a job runner answers here. Default: no; device reap and
  // converge then refuse before they check their arguments, the org
  // included (the admin doctor tells a missing runner by AuditLockReport's
  // kErrNoJobRunner).
  virtual bool Runs() const = 0;

  // --- the reaper ---
  // A new plan for the org (a new run id), nothing applied.
  virtual Result<ReapPlan> Plan(const Context& ctx, const OrgID& org) const = 0;
  // Applies the stored plan; forced runs even while the reaper is paused.
  virtual Result<ReapPlan> Apply(const Context& ctx, const OrgID& org, std::string_view run_id,
                                 bool forced) const = 0;

  // --- the edge and release runs ---
  // Runs a named periodic job now.
  virtual Status RunOnce(const Context& ctx, std::string_view job) const = 0;
  // The org's convergence verdicts, without alerts.
  virtual Result<std::vector<NodeVerdict>> ConvergeOrgNow(const Context& ctx,
                                                          const OrgID& org) const = 0;
  // One placement pass now, and one re-place or restart, under the placement lock.
  virtual Result<std::optional<PlacementReport>> ReconcilePlacement(const Context& ctx) const = 0;
  virtual Result<ReplaceResult> ReplacePlacement(const Context& ctx,
                                                 const PlacementAsk& ask) const = 0;
  virtual Result<RestartResult> RestartPlacement(const Context& ctx,
                                                 const PlacementAsk& ask) const = 0;
  // Mirrors the store's signed rings and ladder documents now.
  virtual Result<RingsMirror> SyncRings(const Context& ctx) const = 0;
  // The edge release gate starts a rollout of a release-verified instance
  // image digest (version or empty, batch 0: the default): the started
  // rollout. Refuses as the default does where edge is off.
  virtual Result<Rollout> StartEdgeRollout(const Context& ctx, std::string_view version,
                                           std::string_view digest, int64_t batch,
                                           std::string_view actor) const = 0;

  // --- the watches ---
  // The audit-lock watch's report ("orgs", "other_idle_kills", "open", "rule").
  virtual Result<core::AuditLockReport> AuditLockReport(const Context& ctx) const = 0;
  // One bug-watch pass now, whatever the hour; kErrBugWatchRunning while one runs.
  virtual Result<BugWatchCounts> BugWatchNow(const Context& ctx) const = 0;
};

// The default: no job runner (see above).
class DefaultJobs final : public Jobs {
 public:
  bool Runs() const override;
  Result<ReapPlan> Plan(const Context& ctx, const OrgID& org) const override;
  Result<ReapPlan> Apply(const Context& ctx, const OrgID& org, std::string_view run_id,
                         bool forced) const override;
  Status RunOnce(const Context& ctx, std::string_view job) const override;
  Result<std::vector<NodeVerdict>> ConvergeOrgNow(const Context& ctx,
                                                  const OrgID& org) const override;
  Result<std::optional<PlacementReport>> ReconcilePlacement(const Context& ctx) const override;
  Result<ReplaceResult> ReplacePlacement(const Context& ctx,
                                         const PlacementAsk& ask) const override;
  Result<RestartResult> RestartPlacement(const Context& ctx,
                                         const PlacementAsk& ask) const override;
  Result<RingsMirror> SyncRings(const Context& ctx) const override;
  Result<Rollout> StartEdgeRollout(const Context& ctx, std::string_view version,
                                   std::string_view digest, int64_t batch,
                                   std::string_view actor) const override;
  Result<core::AuditLockReport> AuditLockReport(const Context& ctx) const override;
  Result<BugWatchCounts> BugWatchNow(const Context& ctx) const override;
};

// The one shared DefaultJobs.
std::shared_ptr<const Jobs> NoJobs();

}  // namespace ports
}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::ReapPlan);
KORVEL_JSON_EXTERN(Marshal, korvel::core::BugWatchCounts);
KORVEL_JSON_EXTERN(Marshal, korvel::core::RingsMirror);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::NodeVerdict>);
KORVEL_JSON_EXTERN(Marshal, korvel::core::AuditLockReport);
