#include "control/bugservice.h"

#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/ids.h"
#include "core/bugs/fixed.h"
#include "core/bugs/intake.h"
#include "core/bugs/status.h"
#include "core/service/errors.h"

namespace korvel::control {

namespace {

class BugService final : public adminapi::BugService {
 public:
  explicit BugService(core::Core& c) : c_(c) {}

  Result<core::BugSubmitAnswer> SubmitBug(const Context& ctx, const OrgID& org,
                                          const std::optional<PersonID>& user,
                                          const std::optional<KeyID>& kid, std::string_view report,
                                          std::string_view actor) override {
    return core::SubmitBug(c_, ctx, org, user, kid, report, actor);
  }
  Result<std::vector<core::BugListItem>> ListBugs(const Context& ctx, const OrgID& org,
                                                  const std::optional<PersonID>& user,
                                                  const std::vector<Role>& roles) override {
    return core::ListBugs(c_, ctx, org, user, roles);
  }
  Result<core::BugShown> ShowBug(const Context& ctx, const OrgID& org, std::string_view id,
                                 const std::optional<PersonID>& user,
                                 const std::vector<Role>& roles) override {
    return core::ShowBug(c_, ctx, org, id, user, roles);
  }
  Result<core::BugWithdrawn> WithdrawBug(const Context& ctx, const OrgID& org, std::string_view id,
                                         const std::optional<PersonID>& user,
                                         const std::vector<Role>& roles,
                                         std::string_view actor) override {
    return core::WithdrawBug(c_, ctx, org, id, user, roles, actor);
  }
  Result<core::BugFixed> MarkBugFixed(const Context& ctx, std::string_view id,
                                      std::string_view version, std::string_view stage,
                                      std::string_view actor) override {
    return core::MarkBugFixed(c_, ctx, {.id = id, .version = version, .stage = stage}, actor);
  }
  Result<core::BugReleased> ReleaseBug(const Context& ctx, std::string_view id,
                                       std::string_view actor) override {
    return core::ReleaseBug(c_, ctx, id, actor);
  }
  Result<core::BugWatchStatusAnswer> BugWatchStatus(const Context& ctx,
                                                    std::string_view since) override {
    return core::BugWatchStatus(c_, ctx, since);
  }

 private:
  core::Core& c_;
};

}  // namespace

std::shared_ptr<adminapi::BugService> NewBugService(core::Core& c) {
  return std::make_shared<BugService>(c);
}

}  // namespace korvel::control
