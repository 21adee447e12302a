/*
 * Serves the fleet port from this library's free functions, through a stateless adapter that
 * passes its arguments on unchanged, so the work happens in the caller's transaction.
 */
#include "core/fleet/init_fleet.h"

#include <memory>

#include "core/core.h"
#include "core/fleet/drift.h"
#include "core/netpolicy/groups_verbs.h"
#include "core/netpolicy/zones.h"
#include "core/ports/fleet.h"

namespace korvel::core {

namespace {

// The fleet port served from this library's own functions.
class coreFleet : public ports::Fleet {
 public:
  Result<std::string> CheckDefaultZone(const Context& ctx, store::Tx& tx,
                                       std::string_view value) const override {
    return checkDefaultZone(ctx, tx, value);
  }
  Status ApplyTechMintable(const Context& ctx, store::Tx& tx, std::string_view value,
                           Time now) const override {
    return applyTechMintable(ctx, tx, value, now);
  }
  Result<DriftReport> Drift(const Context& ctx, store::Tx& tx, Time now) const override {
    return overviewDrift(ctx, tx, now);
  }
};

}  // namespace

void InitFleet(Core& c) {
  // The comparison is of pointers: after the first call the slot holds a coreFleet, and a second
  // call changes nothing.
  if (c.Fleet == ports::NoFleet()) c.Fleet = std::make_shared<coreFleet>();
}

}  // namespace korvel::core
