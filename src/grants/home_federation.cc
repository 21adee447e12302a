/*
 * Passes each home federation call on to the engine's home client, or for revoking grants to the
 * engine itself, and returns the result or error unchanged.
 */
#include "grants/home_federation.h"

#include "base/ids.h"
#include "core/ports/home_federation.h"
#include "grants/engine.h"
#include "grants/home_client.h"
#include "protocol/home_statement.h"
#include "store/store.h"

namespace korvel::grants {

Result<core::HomeAnswer> EngineHomeFederation::HomeApproval(const Context& ctx,
                                                            const core::HomeAsk& ask) const {
  return e_.home().HomeApproval(ctx, ask);
}

// Can block for about 30 s when the home doesn't answer: three tries of 8 s with waits of 2 s and
// 4 s between them.
Result<core::HomeAnswer> EngineHomeFederation::HomeVisit(const Context& ctx,
                                                         const core::HomeVisitAsk& ask) const {
  return e_.home().HomeVisit(ctx, ask);
}

// Both orgs go on as the visit named them; resolving them here would change which refusal the
// caller sees first.
Result<protocol::HomeVisitVoucher> EngineHomeFederation::HomeVoucher(
    const Context& ctx, const NamedOrg& org, const NamedOrg& home, std::span<const uint8_t> voucher,
    std::span<const uint8_t> trust, const core::VoucherAsk& ask) const {
  return e_.home().HomeVoucher(ctx, org, home, voucher, trust, ask);
}

// More than a local check: an approved key's first work may send a question to the home before
// this returns.
Result<core::CarriedAnswer> EngineHomeFederation::HomeCarried(
    const Context& ctx, const core::HomeAsk& ask, std::span<const uint8_t> statement,
    std::span<const uint8_t> trust) const {
  return e_.home().HomeCarried(ctx, ask, statement, trust);
}

// org is the asking side; both ids have the same type, so swapping them still compiles.
Result<protocol::HomeApprovalPolicy> EngineHomeFederation::HomePolicy(const Context& ctx,
                                                                      const OrgID& org,
                                                                      const OrgID& home) const {
  return e_.home().HomePolicy(ctx, org, home);
}

Status EngineHomeFederation::HomeAskable(const Context& ctx, const OrgID& home) const {
  return e_.home().HomeAskable(ctx, home);
}

// Returns nothing, so a caller can't learn here that a notice failed; purgeNotices does report a
// Status.
void EngineHomeFederation::homeNotice(const Context& ctx, const OrgID& home,
                                      const std::optional<KeyID>& kid,
                                      const std::optional<PersonID>& sub) const {
  e_.home().SendHomeNotices(ctx, home, kid, sub);
}

Status EngineHomeFederation::purgeNotices(const Context& ctx, const OrgID& home) const {
  return e_.home().SendPurgeNotices(ctx, home);
}

Result<core::RevokedGrants> EngineHomeFederation::revokeGrants(const Context& ctx,
                                                               const OrgID& org) const {
  return e_.Leave(ctx, org);
}

}  // namespace korvel::grants
