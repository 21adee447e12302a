#include "core/fleet/init_fleet.h"

#include "core/core.h"
#include "core/netpolicy/groups_verbs.h"
#include "core/netpolicy/zones.h"

namespace korvel::core {

namespace init_fleet {

template <typename Slot, typename F>
void fill(Slot& slot, F f) {
  if (!slot) slot = std::move(f);
}

}  // namespace init_fleet

void InitFleet(Core& c) {
  using init_fleet::fill;
  fill(c.checkDefaultZone, checkDefaultZone);
  fill(c.applyTechMintable, applyTechMintable);
  // (each slot this library serves: one line above this comment)
}

}  // namespace korvel::core
