// What the admin verbs call of the job runner: the reaper's plan and apply,
// the edge and release runs and the bug-watch pass.
// The runner is its own subsystem; the control role fills these slots when
// it builds one, and a server without a runner (Server::Jobs null) refuses
// the verbs that need it. The slots are set once at start, then only read.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/release/rings_mirror.h"

namespace korvel::adminapi {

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
  std::string org, device, kind;
  bool ack_only_live = false;
  std::string ref, actor;
  bool org_role = false;  // the caller is not the operator (restart only)
};

using RingsMirror = core::RingsMirror;  // (core/release/rings_mirror.h)

// The edge release gate: starts a rollout of a release-verified instance image digest.
struct EdgeGate {
  // (version or empty, digest, batch (0: the default), actor): the started rollout as JSON.
  std::function<Result<std::string>(const Context&, std::string_view version,
                                    std::string_view digest, int64_t batch, std::string_view actor)>
      Start;
};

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

// What BugWatchNow answers while a pass runs.
inline const Error kErrBugWatchRunning =
    NewError("a bug-watch pass is running now; try again when it ends");

struct JobRunner {
  // A new plan for the org (a new run id), nothing applied.
  std::function<Result<ReapPlan>(const Context&, std::string_view org)> Plan;
  // Applies the stored plan; forced runs even while the reaper is paused.
  std::function<Result<ReapPlan>(const Context&, std::string_view org, std::string_view run_id,
                                 bool forced)>
      Apply;
  // The edge and release runs (answers as JSON where the verbs pass them through):
  // runs a named periodic job now;
  std::function<Status(const Context&, std::string_view job)> RunOnce;
  // the org's convergence verdicts, without alerts;
  std::function<Result<std::string>(const Context&, std::string_view org)> ConvergeOrgNow;
  // one placement pass now, and one re-place or restart, under the placement lock;
  std::function<Result<std::string>(const Context&)> ReconcilePlacement;
  std::function<Result<std::string>(const Context&, const PlacementAsk&)> ReplacePlacement;
  std::function<Result<std::string>(const Context&, const PlacementAsk&)> RestartPlacement;
  // mirrors the store's signed rings and ladder documents now;
  std::function<Result<RingsMirror>(const Context&)> syncRings;
  // the edge release gate; null: edge is off.
  std::shared_ptr<EdgeGate> Gate;
  // The audit-lock watch's report ("orgs", "other_idle_kills", "open", "rule") as JSON.
  std::function<Result<std::string>(const Context&)> AuditLockReport;
  // One bug-watch pass now, whatever the hour; kErrBugWatchRunning while one runs.
  std::function<Result<BugWatchCounts>(const Context&)> BugWatchNow;
};

}  // namespace korvel::adminapi
