// The finding jobs of their own: the certificate findings and the NAT and
// egress findings, raised as alarms.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "core/fleet/certwatch.h"
#include "core/fleet/doctor.h"
#include "core/netpolicy/egress_gate.h"
#include "core/netpolicy/finding.h"
#include "jobs/runner.h"
#include "store/store.h"

namespace korvel::jobs {
namespace findings {

void Raise(Runner& r, const Context& ctx, std::string_view org,
           const std::vector<core::Finding>& found) {
  for (const core::Finding& f : found) r.alertAs(ctx, org, f.code, f.Subject, f.detail);
}

}  // namespace findings

Status Runner::CertWatch(const Context& ctx) {
  std::vector<std::string> ids = KORVEL_TRY(orgs(ctx));
  for (const std::string& org : ids) {
    Result<std::vector<core::Finding>> found = core::CertFindings(*Core, ctx, org);
    if (!found && Is(found.error(), store::kErrNoSuchOrg)) continue;
    if (!found) return Fail(Error::Prefix("org " + org, found.error()));
    std::vector<core::Finding> problems;
    for (core::Finding& f : *found)
      if (f.severity == "problem") problems.push_back(std::move(f));
    findings::Raise(*this, ctx, org, problems);
  }
  return Ok();
}

Status Runner::NATCapacity(const Context& ctx) {
  std::vector<std::string> ids = KORVEL_TRY(orgs(ctx));
  for (const std::string& org : ids) {
    Result<std::vector<core::Finding>> nat = core::NATFindings(*Core, ctx, org);
    if (!nat && Is(nat.error(), store::kErrNoSuchOrg)) continue;
    if (!nat) return Fail(Error::Prefix("org " + org, nat.error()));
    Result<std::vector<core::Finding>> egress = core::EgressFindings(*Core, ctx, org);
    if (!egress) return Fail(Error::Prefix(fmt::format("org {}: egress", org), egress.error()));
    findings::Raise(*this, ctx, org, *nat);
    findings::Raise(*this, ctx, org, *egress);
  }
  return Ok();
}

}  // namespace korvel::jobs
