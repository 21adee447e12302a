#include "grants/home_federation.h"

#include "grants/engine.h"
#include "protocol/home_statement.h"

namespace korvel::grants {

Result<core::HomeAnswer> EngineHomeFederation::HomeApproval(const Context& ctx,
                                                            const core::HomeAsk& ask) const {
  return e_.HomeApproval(ctx, ask);
}

Result<core::HomeAnswer> EngineHomeFederation::HomeVisit(const Context& ctx,
                                                         const core::HomeVisitAsk& ask) const {
  return e_.HomeVisit(ctx, ask);
}

Result<protocol::HomeVisitVoucher> EngineHomeFederation::HomeVoucher(
    const Context& ctx, std::string_view org, std::string_view home,
    std::span<const uint8_t> voucher, std::span<const uint8_t> trust,
    const core::VoucherAsk& ask) const {
  return e_.HomeVoucher(ctx, org, home, voucher, trust, ask);
}

}  // namespace korvel::grants
