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

Result<core::HomeAnswer> EngineHomeFederation::HomeVisit(const Context& ctx,
                                                         const core::HomeVisitAsk& ask) const {
  return e_.home().HomeVisit(ctx, ask);
}

Result<protocol::HomeVisitVoucher> EngineHomeFederation::HomeVoucher(
    const Context& ctx, std::string_view org, std::string_view home,
    std::span<const uint8_t> voucher, std::span<const uint8_t> trust,
    const core::VoucherAsk& ask) const {
  return e_.home().HomeVoucher(ctx, org, home, voucher, trust, ask);
}

Result<core::CarriedAnswer> EngineHomeFederation::HomeCarried(
    const Context& ctx, const core::HomeAsk& ask, std::span<const uint8_t> statement,
    std::span<const uint8_t> trust) const {
  return e_.home().HomeCarried(ctx, ask, statement, trust);
}

Result<protocol::HomeApprovalPolicy> EngineHomeFederation::HomePolicy(
    const Context& ctx, std::string_view org_id, std::string_view home_id) const {
  // Texts not of an org's form: the store holds no such org, and no answer
  // from such a home.
  std::optional<OrgID> org = OrgID::Parse(org_id);
  if (!org) return Fail(store::kErrNoOrg);
  std::optional<OrgID> home = OrgID::Parse(home_id);
  if (!home) return Fail(NoHomeAnswerKept(home_id));
  return e_.home().HomePolicy(ctx, *org, *home);
}

Status EngineHomeFederation::HomeAskable(const Context& ctx, std::string_view home_id) const {
  return e_.home().HomeAskable(ctx, home_id);
}

void EngineHomeFederation::HomeNotice(const Context& ctx, std::string_view org_id,
                                      std::string_view kid, std::string_view sub) const {
  // A home not of an org's form is one the store can't list; a key or a
  // person not of its form is in no pair it answered.
  std::optional<OrgID> home = OrgID::Parse(org_id);
  if (!home) return LogUnlisted(org_id, store::kErrNoOrg);
  Result<std::optional<KeyID>> key = ids::KnownOrNone<KeyID>("key", kid);
  Result<std::optional<PersonID>> person = ids::KnownOrNone<PersonID>("person", sub);
  if (!key || !person) return;
  e_.home().SendHomeNotices(ctx, *home, *key, *person);
}

Status EngineHomeFederation::PurgeNotices(const Context& ctx, std::string_view org_id) const {
  std::optional<OrgID> home = OrgID::Parse(org_id);
  if (!home) return Fail(PurgeUnlisted(org_id, store::kErrNoOrg));
  return e_.home().SendPurgeNotices(ctx, *home);
}

Result<core::RevokedGrants> EngineHomeFederation::RevokeGrants(const Context& ctx,
                                                               std::string_view org_id) const {
  // An org not of its form is one the store holds no grants of.
  std::optional<OrgID> org = OrgID::Parse(org_id);
  if (!org) return Fail(store::kErrNoOrg);
  return e_.Leave(ctx, *org);
}

}  // namespace korvel::grants
