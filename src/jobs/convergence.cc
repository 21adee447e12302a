// The live-org list the live-org jobs walk.
#include <string>
#include <vector>

#include "core/core.h"
#include "core/org/orgdelete_records.h"
#include "jobs/runner.h"

namespace korvel::jobs {

Result<std::vector<std::string>> Runner::liveOrgs(const Context& ctx) {
  std::vector<std::string> ids = KORVEL_TRY(orgs(ctx));
  std::vector<std::string> live;
  for (std::string& org : ids) {
    // An org whose status can't be read stays: only a known deletion drops it.
    Result<std::string> status = core::OrgStatus(*Core, ctx, org);
    if (status && *status == "deleted") continue;
    live.push_back(std::move(org));
  }
  return live;
}

}  // namespace korvel::jobs
