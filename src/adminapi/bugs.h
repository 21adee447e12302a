// What the bug verbs call of the bug report subsystem: submitting, listing,
// showing and withdrawing an org's reports, and the operator's fix records,
// releases and bug-watch status, answering the subsystem's records. The
// control role sets Server::Bugs when it builds one; a server without it
// holds NoBugService, which answers each verb "core: <operation> isn't
// built in this build". Set once at start, then only read from any request
// task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/role.h"
#include "core/bugs/fixed.h"
#include "core/bugs/intake.h"
#include "core/bugs/status.h"

namespace korvel::adminapi {

struct BugService {
  virtual ~BugService() = default;
  // The report's raw JSON (empty when absent: a dry run then answers
  // whether the instance takes reports).
  virtual Result<core::BugSubmitAnswer> SubmitBug(const Context& ctx, const OrgID& org,
                                                  const std::optional<PersonID>& user,
                                                  const std::optional<KeyID>& kid,
                                                  std::string_view report,
                                                  std::string_view actor) = 0;
  virtual Result<std::vector<core::BugListItem>> ListBugs(const Context& ctx, const OrgID& org,
                                                          const std::optional<PersonID>& user,
                                                          const std::vector<Role>& roles) = 0;
  virtual Result<core::BugShown> ShowBug(const Context& ctx, const OrgID& org, std::string_view id,
                                         const std::optional<PersonID>& user,
                                         const std::vector<Role>& roles) = 0;
  virtual Result<core::BugWithdrawn> WithdrawBug(const Context& ctx, const OrgID& org,
                                                 std::string_view id,
                                                 const std::optional<PersonID>& user,
                                                 const std::vector<Role>& roles,
                                                 std::string_view actor) = 0;
  virtual Result<core::BugFixed> MarkBugFixed(const Context& ctx, std::string_view id,
                                              std::string_view version, std::string_view stage,
                                              std::string_view actor) = 0;
  virtual Result<core::BugReleased> ReleaseBug(const Context& ctx, std::string_view id,
                                               std::string_view actor) = 0;
  // since "YYYY-MM-DD", or empty for 30 days ago.
  virtual Result<core::BugWatchStatusAnswer> BugWatchStatus(const Context& ctx,
                                                            std::string_view since) = 0;
};

// A build without the bug report subsystem: each operation answers "core:
// <operation> isn't built in this build".
class NoBugService final : public BugService {
 public:
  Result<core::BugSubmitAnswer> SubmitBug(const Context& ctx, const OrgID& org,
                                          const std::optional<PersonID>& user,
                                          const std::optional<KeyID>& kid, std::string_view report,
                                          std::string_view actor) override;
  Result<std::vector<core::BugListItem>> ListBugs(const Context& ctx, const OrgID& org,
                                                  const std::optional<PersonID>& user,
                                                  const std::vector<Role>& roles) override;
  Result<core::BugShown> ShowBug(const Context& ctx, const OrgID& org, std::string_view id,
                                 const std::optional<PersonID>& user,
                                 const std::vector<Role>& roles) override;
  Result<core::BugWithdrawn> WithdrawBug(const Context& ctx, const OrgID& org, std::string_view id,
                                         const std::optional<PersonID>& user,
                                         const std::vector<Role>& roles,
                                         std::string_view actor) override;
  Result<core::BugFixed> MarkBugFixed(const Context& ctx, std::string_view id,
                                      std::string_view version, std::string_view stage,
                                      std::string_view actor) override;
  Result<core::BugReleased> ReleaseBug(const Context& ctx, std::string_view id,
                                       std::string_view actor) override;
  Result<core::BugWatchStatusAnswer> BugWatchStatus(const Context& ctx,
                                                    std::string_view since) override;
};

}  // namespace korvel::adminapi
