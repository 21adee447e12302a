// The home federation of a control that runs the grants engine: the
// engine's answers where it has them (approvals, carried statements, home
// policy, askable homes, notices, visit vouchers and the revocation of a
// deleted org's grants), home statements at home (AtHomeFederation), the
// default for the rest. The
// control role installs it on Core at start-up; the engine and the core
// outlive it. A first visit without a voucher asks the home through the
// engine too. Every method may be called from any task at once.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/ids.h"
#include "core/identity/homestatement.h"
#include "core/ports/home_federation.h"

namespace korvel::grants {

class Engine;

class EngineHomeFederation final : public core::AtHomeFederation,
                                   public core::ports::SignedHomes,
                                   public core::ports::VisitVouchers {
 public:
  EngineHomeFederation(core::Core& c, Engine& e) : AtHomeFederation(c), e_(e) {}

  const core::ports::SignedHomes* Signed() const override { return this; }
  Result<core::HomeAnswer> HomeApproval(const Context& ctx,
                                        const core::HomeAsk& ask) const override;

  Result<core::CarriedAnswer> HomeCarried(const Context& ctx, const core::HomeAsk& ask,
                                          std::span<const uint8_t> statement,
                                          std::span<const uint8_t> trust) const override;

  Result<protocol::HomeApprovalPolicy> HomePolicy(const Context& ctx, const OrgID& org,
                                                  const OrgID& home) const override;
  Status HomeAskable(const Context& ctx, const OrgID& home) const override;

  const core::ports::VisitVouchers* Vouchers() const override { return this; }
  Result<protocol::HomeVisitVoucher> HomeVoucher(const Context& ctx, const NamedOrg& org,
                                                 const NamedOrg& home,
                                                 std::span<const uint8_t> voucher,
                                                 std::span<const uint8_t> trust,
                                                 const core::VoucherAsk& ask) const override;

  Result<core::HomeAnswer> HomeVisit(const Context& ctx,
                                     const core::HomeVisitAsk& ask) const override;

 private:
  void homeNotice(const Context& ctx, const OrgID& home, const std::optional<KeyID>& kid,
                  const std::optional<PersonID>& sub) const override;
  Status purgeNotices(const Context& ctx, const OrgID& home) const override;
  Result<core::RevokedGrants> revokeGrants(const Context& ctx, const OrgID& org) const override;

  Engine& e_;
};

}  // namespace korvel::grants
