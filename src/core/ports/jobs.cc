/*
 * Supplies the job runner's answers for an instance that has none. Runs lets a caller find this
 * out beforehand, and the other methods fail at once without reading their arguments, so a bad org
 * or run id gets the same error as a good one. Nothing is queued for later.
 */
#include "core/ports/jobs.h"

namespace korvel::core::ports {

bool DefaultJobs::Runs() const { return false; }

Result<ReapPlan> DefaultJobs::Plan(const Context&, const OrgID&) const {
  return Fail(kErrNoJobRunner);
}

Result<ReapPlan> DefaultJobs::Apply(const Context&, const OrgID&, std::string_view, bool) const {
  return Fail(kErrNoJobRunner);
}

Status DefaultJobs::RunOnce(const Context&, std::string_view) const {
  return Fail(kErrNoJobRunner);
}

Result<std::vector<NodeVerdict>> DefaultJobs::ConvergeOrgNow(const Context&, const OrgID&) const {
  // An empty list would read as a pass that judged nothing, so the missing runner is an error.
  return Fail(kErrNoJobRunner);
}

Result<std::optional<PlacementReport>> DefaultJobs::ReconcilePlacement(const Context&) const {
  // The error keeps a missing runner apart from a successful pass that returns an empty optional.
  return Fail(kErrNoJobRunner);
}

Result<ReplaceResult> DefaultJobs::ReplacePlacement(const Context&, const PlacementAsk&) const {
  return Fail(kErrNoJobRunner);
}

Result<RestartResult> DefaultJobs::RestartPlacement(const Context&, const PlacementAsk&) const {
  return Fail(kErrNoJobRunner);
}

Result<RingsMirror> DefaultJobs::SyncRings(const Context&) const { return Fail(kErrNoJobRunner); }

Result<Rollout> DefaultJobs::StartEdgeRollout(const Context&, std::string_view, std::string_view,
                                              int64_t, std::string_view) const {
  // Built with its own text instead of kErrNoJobRunner, so a caller matching that error won't
  // match this one.
  return Fail(Refusef("this instance has no edge release gate (edge is off)"));
}

Result<core::AuditLockReport> DefaultJobs::AuditLockReport(const Context&) const {
  return Fail(kErrNoJobRunner);
}

Result<BugWatchCounts> DefaultJobs::BugWatchNow(const Context&) const {
  return Fail(kErrNoJobRunner);
}

std::shared_ptr<const Jobs> NoJobs() {
  static const std::shared_ptr<const Jobs> none = std::make_shared<DefaultJobs>();
  return none;
}

}  // namespace korvel::core::ports
