#include "core/fleet/init_fleet.h"

#include "core/core.h"
#include "core/fleet/ca.h"
#include "core/fleet/drift.h"
#include "core/netpolicy/groups_verbs.h"
#include "core/netpolicy/zones.h"
#include "core/org/orgs.h"

namespace korvel::core {

void InitFleet(Core& c) {
  FillSlot(c.checkDefaultZone, checkDefaultZone);
  FillSlot(c.applyTechMintable, applyTechMintable);
  FillSlot(c.driftReport, overviewDrift);
  FillSlot(c.rotateCA,
           [&c](const Context& ctx, std::string_view org, std::string_view actor,
                std::optional<IPPrefix> v4) { return rotateCA(c, ctx, org, actor, v4); });
  // (each slot this library serves: one line above this comment)
}

}  // namespace korvel::core
