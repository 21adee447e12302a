// What the release viewer shows of one org: its census with each ring's
// offers, and its rings, overrides, ladder and offers beside the mirrored
// rings membership. Reads only; each runs in transactions of its own, and
// the offers, ladder and census come from the core's release plane.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/ports/jobs.h"
#include "core/ports/releases.h"
#include "core/release/rings_mirror.h"
#include "store/db/models_net.h"
#include "store/db/releases.h"

namespace korvel::core {

// The org's release census as the release plane writes it, each ring
// resolved with the org's canary membership at the service's time; in one
// org transaction. Refuses NotBuilt("IsCanary") before it reads while the
// release plane serves no ring offers.
Result<std::string> ReadReleaseCensus(Core& c, const Context& ctx, const OrgID& org);

// One org's release rings.
struct OrgRings {
  std::vector<store::db::Ring> rings;
  std::vector<store::db::ListedReleaseOverride> overrides;
  std::optional<ReleaseLadder> ladder;
  // canary, early, main and late in that order, each offered by component
  std::vector<std::pair<std::string, std::map<std::string, ReleaseOffer>>> offers;
  RingsMirror mirror;  // the instance's mirrored membership, version 0: none yet
};

// The org's rings, overrides, ladder and each ring's offers at now, in one
// org transaction, then the mirrored membership in an instance transaction.
// Refuses NotBuilt("CurrentLadder") before it reads while the release plane
// serves no ring offers.
Result<OrgRings> ReadOrgRings(Core& c, const Context& ctx, const OrgID& org, Time now);

}  // namespace korvel::core
