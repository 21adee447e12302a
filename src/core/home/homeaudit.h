// The home-approval audit: before the instance operator moves the
// home-approval source away from "db", it proves for every device of every
// outside person here that the home org's fresh signed answer says what the
// home's own rows say, and that the policy the home signs binds no looser
// than the home's settings. A clean run records its build in the instance
// row (home_audit_clean), the condition of the switch in homeswitch.h.
// Runs on the caller's task; every read is its own short transaction and the
// questions to homes are made one after another.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/core.h"
#include "core/homereport/homeauditreport.h"

namespace korvel::core {

// Runs the audit for build and records it, actor writing the instance
// lines. An error (a refusal included) comes without a report, after the
// "home-approval.audit.refused" line (none on a dry run). A dry run answers
// the full report and writes nothing.
Result<HomeAuditReport> HomeAuditAs(Core& c, const Context& ctx, std::string_view build,
                                    std::string_view actor);
// HomeAuditAs by "operator:local".
Result<HomeAuditReport> HomeAudit(Core& c, const Context& ctx, std::string_view build);

// The run's log line and telemetry event ("korvel.report.control.home-audit"),
// with the summary as compact JSON, keys sorted.
void reportHomeAudit(Core& c, const Context& ctx, const HomeAuditReport& r);

}  // namespace korvel::core
