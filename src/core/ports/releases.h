// The release plane of the core service: canary membership, a ring's
// offers, the release ladder, an org's release census, the failures devices
// report and a device's offers, with their records. Core holds one, never
// null; the control role installs the built one (core/release) at
// start-up, before any task starts. Every method may be called from any
// task at the same time; a store::Tx passed in is the caller's thread's.
//
// Releases is the interface; DefaultReleases, the default, refuses every
// call, before anything is written, with "core: <name> isn't built in this
// build" (the check-in's step as a "policy_denied" protocol error of that
// text), and offers no device an update.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/devices.h"

namespace korvel::store {
class Store;
class Tx;
namespace db {
struct Device;
}
}  // namespace korvel::store

namespace korvel::core {

// What a ring of an org is offered for one release component.
struct ReleaseOffer {
  std::string component;
  std::string version;
  std::string manifest_url;
  std::string source;
  std::string withheld;  // why the version is held back; empty: offered
};

// A device's release offers by component ("agent", "dadaze") and whether it
// stands in the canary membership.
struct DeviceOffers {
  std::map<std::string, ReleaseOffer> offers;
  bool canary = false;
};

// The newest stored release ladder.
struct ReleaseLadder {
  int64_t version = 0;
  std::string expires_at;  // as the ladder document writes it
};

// One component on one ring.
struct RingRelease {
  std::string component, ring, target, source;
  bool withheld = false;
  int64_t devices = 0;
  int64_t on_target = 0;
  std::map<std::string, int64_t> versions;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"target", "source", "withheld"};
};
BOOST_DESCRIBE_STRUCT(RingRelease, (),
                      (component, ring, target, source, withheld, devices, on_target, versions))

// An org's release census: each ring's offer beside the versions its
// active devices run, and its failed releases.
struct ReleaseStatus {
  std::vector<RingRelease> rings;
  std::vector<store::db::ReleaseFailuresByVersionRow> failures;
};
BOOST_DESCRIBE_STRUCT(ReleaseStatus, (), (rings, failures))

namespace ports {

class Releases {
 public:
  virtual ~Releases() = default;

  // Whether the org or the device key (none: the org alone) is in the
  // newest unexpired canary membership.
  virtual Result<bool> IsCanary(const Context& ctx, store::Tx& tx, const OrgID& org,
                                const std::optional<KeyID>& kid) const = 0;
  // A ring's offers by component at a time (withheld versions marked).
  virtual Result<std::map<std::string, ReleaseOffer>> ResolveRing(const Context& ctx, store::Tx& tx,
                                                                  const OrgID& org,
                                                                  std::string_view ring,
                                                                  bool canary, Time now) const = 0;
  // The newest stored release ladder, or none.
  virtual Result<std::optional<ReleaseLadder>> CurrentLadder(const Context& ctx,
                                                             store::Tx& tx) const = 0;
  // The org's release census, offers from the resolver.
  using RingOffers =
      std::function<Result<std::map<std::string, ReleaseOffer>>(std::string_view ring)>;
  virtual Result<ReleaseStatus> GetReleaseStatus(const Context& ctx, store::Tx& tx,
                                                 const OrgID& org,
                                                 const RingOffers& offers) const = 0;
  // Records an "update_failed" event's detail (org, device, detail, time)
  // in the check-in's transaction.
  virtual Status RecordReleaseFailure(const Context& ctx, store::Tx& tx, const OrgID& org,
                                      const DeviceID& device, std::string_view detail,
                                      Time at) const = 0;
  // The device's release offers from its ring (else the org's) at a time,
  // read in an org transaction of db's own. Default: none, and no
  // transaction (a check-in without a release plane opens none for it).
  virtual Result<DeviceOffers> ResolveDevice(const Context& ctx, store::Store& db, const OrgID& org,
                                             Time now, const store::db::Device& device) const = 0;
};

// The default: no release plane (see above).
class DefaultReleases final : public Releases {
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

// The one shared DefaultReleases.
std::shared_ptr<const Releases> NoReleases();

}  // namespace ports
}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::ReleaseStatus);
