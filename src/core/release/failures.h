// Failed releases and the release status of an org. RecordReleaseFailure
// keeps what a device's "update_failed" event says (one row per device and
// failed release, its newest 32 kept); GetReleaseStatus sets each ring's
// offer beside the versions the org's active devices run. Both run in the
// caller's org transaction. No state: safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/ports/releases.h"
#include "store/db/devices.h"

namespace korvel::store {
class Store;
class Tx;
}  // namespace korvel::store

namespace korvel::core {

inline constexpr int32_t kReleaseFailuresPerDevice = 32;

// Records the event's report when its detail is one; an unreadable report
// records nothing and is no error. Database errors are returned.
Status RecordReleaseFailure(const Context& ctx, store::Tx& tx, const OrgID& org,
                            const DeviceID& device, std::string_view detail, Time at);

// The census records are the release port's (core/ports/releases.h).

// A ring's offers by component.
using RingOffers = ports::Releases::RingOffers;

// The org's census and failures; with offers (may be empty), the targets
// of the four rings and of every other ring the census names.
Result<ReleaseStatus> GetReleaseStatus(const Context& ctx, store::Tx& tx, const OrgID& org,
                                       const RingOffers& offers);

// The release plane this library builds (core/ports/releases.h). No state.
class CoreReleases : public ports::Releases {
 public:
  Result<bool> IsCanary(const Context& ctx, store::Tx& tx, const OrgID& org,
                        const std::optional<KeyID>& kid) const override;
  Result<std::map<std::string, ReleaseOffer>> ResolveRing(const Context& ctx, store::Tx& tx,
                                                          const OrgID& org, std::string_view ring,
                                                          bool canary, Time now) const override;
  Result<std::optional<ReleaseLadder>> CurrentLadder(const Context& ctx,
                                                     store::Tx& tx) const override;
  Result<ReleaseStatus> GetReleaseStatus(const Context& ctx, store::Tx& tx, const OrgID& org,
                                         const RingOffers& offers) const override;
  Status RecordReleaseFailure(const Context& ctx, store::Tx& tx, const OrgID& org,
                              const DeviceID& device, std::string_view detail,
                              Time at) const override;
  Result<DeviceOffers> ResolveDevice(const Context& ctx, store::Store& db, const OrgID& org,
                                     Time now, const store::db::Device& device) const override;
};

// Installs a CoreReleases when the Core still has the default release
// plane; a plane already installed (by a test, or by the control role) is
// kept.
void InitRelease(Core& c);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
