// Test-only: a Releases port whose calls go to functions a test sets, each
// unset one passing to the plane installed before it (the built one after
// InitRelease, else the default). FakeReleases(core) installs one on the
// Core (once) and hands back its functions; set them before the code under
// test runs.
#pragma once

#include <functional>
#include <memory>

#include "core/core.h"
#include "core/ports/releases.h"
#include "core/ports/testing/unbuilt.h"

namespace korvel::core::ports::testing {

struct ReleaseFuncs {
  std::function<Result<bool>(const Context&, store::Tx&, const OrgID& org,
                             const std::optional<KeyID>& kid)>
      IsCanary;
  std::function<Result<std::map<std::string, ReleaseOffer>>(
      const Context&, store::Tx&, const OrgID& org, std::string_view ring, bool canary, Time now)>
      ResolveRing;
  std::function<Result<std::optional<ReleaseLadder>>(const Context&, store::Tx&)> CurrentLadder;
  std::function<Result<ReleaseStatus>(const Context&, store::Tx&, const OrgID& org,
                                      const Releases::RingOffers&)>
      GetReleaseStatus;
  std::function<Status(const Context&, store::Tx&, const OrgID& org, const DeviceID& device,
                       std::string_view detail, Time)>
      RecordReleaseFailure;
  std::function<Result<DeviceOffers>(const Context&, store::Store&, const OrgID& org, Time,
                                     const store::db::Device&)>
      ResolveDevice;
};

#define KORVEL_FAKE_RELEASES(name, ...)   \
  if (f.name) return f.name(__VA_ARGS__); \
  return next->name(__VA_ARGS__)

class FuncReleases : public Releases {
 public:
  explicit FuncReleases(std::shared_ptr<const Releases> under) : next(std::move(under)) {}
  ReleaseFuncs f;
  std::shared_ptr<const Releases> next;

  Result<bool> IsCanary(const Context& ctx, store::Tx& tx, const OrgID& org,
                        const std::optional<KeyID>& kid) const override {
    KORVEL_FAKE_RELEASES(IsCanary, ctx, tx, org, kid);
  }
  Result<std::map<std::string, ReleaseOffer>> ResolveRing(const Context& ctx, store::Tx& tx,
                                                          const OrgID& org, std::string_view ring,
                                                          bool canary, Time now) const override {
    KORVEL_FAKE_RELEASES(ResolveRing, ctx, tx, org, ring, canary, now);
  }
  Result<std::optional<ReleaseLadder>> CurrentLadder(const Context& ctx,
                                                     store::Tx& tx) const override {
    KORVEL_FAKE_RELEASES(CurrentLadder, ctx, tx);
  }
  Result<ReleaseStatus> GetReleaseStatus(const Context& ctx, store::Tx& tx, const OrgID& org,
                                         const RingOffers& offers) const override {
    KORVEL_FAKE_RELEASES(GetReleaseStatus, ctx, tx, org, offers);
  }
  Status RecordReleaseFailure(const Context& ctx, store::Tx& tx, const OrgID& org,
                              const DeviceID& device, std::string_view detail,
                              Time at) const override {
    KORVEL_FAKE_RELEASES(RecordReleaseFailure, ctx, tx, org, device, detail, at);
  }
  Result<DeviceOffers> ResolveDevice(const Context& ctx, store::Store& db, const OrgID& org,
                                     Time now, const store::db::Device& device) const override {
    KORVEL_FAKE_RELEASES(ResolveDevice, ctx, db, org, now, device);
  }
};

#undef KORVEL_FAKE_RELEASES

// The functions of the core's fake release plane, installed on first use
// over the plane installed before.
inline ReleaseFuncs& FakeReleases(Core& c) {
  if (auto* have = dynamic_cast<const FuncReleases*>(c.Releases.get()))
    return const_cast<FuncReleases*>(have)->f;
  auto fake = std::make_shared<FuncReleases>(c.Releases);
  c.Releases = fake;
  return fake->f;
}

}  // namespace korvel::core::ports::testing
