#include "core/ports/home_federation.h"

#include "core/service/errors.h"
#include "protocol/home_statement.h"

namespace korvel::core::ports {

bool HomeFederation::OffersHomeApproval() const { return false; }

Result<HomeAnswer> HomeFederation::HomeApproval(const Context&, const HomeAsk&) const {
  return Fail(kErrSignedHomeUnavailable);
}

bool HomeFederation::OffersHomeCarried() const { return false; }

Result<CarriedAnswer> HomeFederation::HomeCarried(const Context&, const HomeAsk&,
                                                  std::span<const uint8_t>,
                                                  std::span<const uint8_t>) const {
  return Fail(NotBuilt("HomeCarried"));
}

bool HomeFederation::OffersHomeNotice() const { return false; }

void HomeFederation::HomeNotice(const Context&, std::string_view, std::string_view,
                                std::string_view) const {}

Status HomeFederation::PurgeNotices(const Context&, std::string_view) const { return Ok(); }

bool HomeFederation::OffersRevokeGrants() const { return false; }

Result<RevokedGrants> HomeFederation::RevokeGrants(const Context&, std::string_view) const {
  return Fail(NotBuilt("RevokeGrants"));
}

Result<protocol::HomeApprovalPolicy> HomeFederation::HomePolicy(const Context&, std::string_view,
                                                                std::string_view) const {
  return Fail(NotBuilt("HomePolicy"));
}

bool HomeFederation::OffersHomeAskable() const { return false; }

Status HomeFederation::HomeAskable(const Context&, std::string_view) const {
  return Fail(NotBuilt("HomeAskable"));
}

std::string HomeFederation::HomeSource(const Context&) const { return "db"; }

bool HomeFederation::OffersHomeVisit() const { return false; }

Result<HomeAnswer> HomeFederation::HomeVisit(const Context&, const HomeVisitAsk&) const {
  return Fail("no federation on this instance");
}

bool HomeFederation::OffersHomeVoucher() const { return false; }

Result<protocol::HomeVisitVoucher> HomeFederation::HomeVoucher(const Context&, std::string_view,
                                                               std::string_view,
                                                               std::span<const uint8_t>,
                                                               std::span<const uint8_t>,
                                                               const VoucherAsk&) const {
  return Fail("no federation on this instance");
}

Result<HomeStatementAnswer> HomeFederation::HomeStatement(const Context&, std::string_view,
                                                          std::string_view,
                                                          std::string_view) const {
  return Fail(Error::Wrapped("core: HomeStatement isn't built in this build", kErrRefused));
}

std::shared_ptr<const HomeFederation> NoHomeFederation() {
  static const std::shared_ptr<const HomeFederation> none = std::make_shared<HomeFederation>();
  return none;
}

}  // namespace korvel::core::ports
