#include "core/ports/jobs.h"

namespace korvel::core::ports {

bool Jobs::Runs() const { return false; }

Result<ReapPlan> Jobs::Plan(const Context&, std::string_view) const {
  return Fail(kErrNoJobRunner);
}

Result<ReapPlan> Jobs::Apply(const Context&, std::string_view, std::string_view, bool) const {
  return Fail(kErrNoJobRunner);
}

Status Jobs::RunOnce(const Context&, std::string_view) const { return Fail(kErrNoJobRunner); }

Result<std::string> Jobs::ConvergeOrgNow(const Context&, std::string_view) const {
  return Fail(kErrNoJobRunner);
}

Result<std::string> Jobs::ReconcilePlacement(const Context&) const { return Fail(kErrNoJobRunner); }

Result<std::string> Jobs::ReplacePlacement(const Context&, const PlacementAsk&) const {
  return Fail(kErrNoJobRunner);
}

Result<std::string> Jobs::RestartPlacement(const Context&, const PlacementAsk&) const {
  return Fail(kErrNoJobRunner);
}

Result<RingsMirror> Jobs::SyncRings(const Context&) const { return Fail(kErrNoJobRunner); }

Result<std::string> Jobs::StartEdgeRollout(const Context&, std::string_view, std::string_view,
                                           int64_t, std::string_view) const {
  return Fail(Refusef("this instance has no edge release gate (edge is off)"));
}

Result<std::string> Jobs::AuditLockReport(const Context&) const { return Fail(kErrNoJobRunner); }

Result<BugWatchCounts> Jobs::BugWatchNow(const Context&) const { return Fail(kErrNoJobRunner); }

std::shared_ptr<const Jobs> NoJobs() {
  static const std::shared_ptr<const Jobs> none = std::make_shared<Jobs>();
  return none;
}

}  // namespace korvel::core::ports
