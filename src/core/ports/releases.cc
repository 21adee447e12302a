/*
 * Stands in for a release plane: five of the six calls fail with an error that names the call, and
 * the device lookup succeeds with nothing to offer. No call reads its arguments, so the shared
 * instance has no state to guard.
 */
#include "core/ports/releases.h"

#include "core/service/errors.h"

namespace korvel::core::ports {

Result<bool> DefaultReleases::IsCanary(const Context&, store::Tx&, const OrgID&,
                                       const std::optional<KeyID>&) const {
  return Fail(NotBuilt("IsCanary"));
}

Result<std::map<std::string, ReleaseOffer>> DefaultReleases::ResolveRing(const Context&, store::Tx&,
                                                                         const OrgID&,
                                                                         std::string_view, bool,
                                                                         Time) const {
  return Fail(NotBuilt("ResolveRing"));
}

// Fails instead of answering std::nullopt, which would tell the caller that no ladder is stored.
Result<std::optional<ReleaseLadder>> DefaultReleases::CurrentLadder(const Context&,
                                                                    store::Tx&) const {
  return Fail(NotBuilt("CurrentLadder"));
}

Result<ReleaseStatus> DefaultReleases::GetReleaseStatus(const Context&, store::Tx&, const OrgID&,
                                                        const RingOffers&) const {
  return Fail(NotBuilt("GetReleaseStatus"));
}

// The check-in runs this step, so its refusal is built by DeviceStepNotBuilt, as a protocol error,
// and not by NotBuilt.
Status DefaultReleases::RecordReleaseFailure(const Context&, store::Tx&, const OrgID&,
                                             const DeviceID&, std::string_view, Time) const {
  return Fail(DeviceStepNotBuilt("RecordReleaseFailure"));
}

// A success with an empty map and canary false, so the caller goes on as for a device with no
// update waiting.
Result<DeviceOffers> DefaultReleases::ResolveDevice(const Context&, store::Store&, const OrgID&,
                                                    Time, const store::db::Device&) const {
  return DeviceOffers{};
}

std::shared_ptr<const Releases> NoReleases() {
  static const std::shared_ptr<const Releases> none = std::make_shared<DefaultReleases>();
  return none;
}

}  // namespace korvel::core::ports
