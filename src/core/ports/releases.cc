#include "core/ports/releases.h"

#include "core/service/errors.h"

namespace korvel::core::ports {

bool Releases::OffersRings() const { return false; }

Result<bool> Releases::IsCanary(const Context&, store::Tx&, std::string_view,
                                std::string_view) const {
  return Fail(NotBuilt("IsCanary"));
}

Result<std::map<std::string, ReleaseOffer>> Releases::ResolveRing(const Context&, store::Tx&,
                                                                  std::string_view,
                                                                  std::string_view, bool,
                                                                  Time) const {
  return Fail(NotBuilt("ResolveRing"));
}

Result<std::optional<ReleaseLadder>> Releases::CurrentLadder(const Context&, store::Tx&) const {
  return Fail(NotBuilt("CurrentLadder"));
}

Result<std::string> Releases::GetReleaseStatus(const Context&, store::Tx&, std::string_view,
                                               const RingOffers&) const {
  return Fail(NotBuilt("GetReleaseStatus"));
}

Status Releases::RecordReleaseFailure(const Context&, store::Tx&, std::string_view,
                                      std::string_view, std::string_view, Time) const {
  return Fail(DeviceStepNotBuilt("RecordReleaseFailure"));
}

bool Releases::OffersUpdates() const { return false; }

Result<DeviceOffers> Releases::ResolveDevice(const Context&, store::Tx&, std::string_view, Time,
                                             const store::db::Device&) const {
  return DeviceOffers{};
}

std::shared_ptr<const Releases> NoReleases() {
  static const std::shared_ptr<const Releases> none = std::make_shared<Releases>();
  return none;
}

}  // namespace korvel::core::ports
