// The release writes of an org's Admins and of the instance operator: an
// org's suppression of a version on one ring and its lift, the drop of a
// live per-ring override with what the ring is offered after it, and the
// instance-wide halt of a version and its lift. Each runs in a transaction
// of its own; functions keep no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/core.h"
#include "core/ports/releases.h"
#include "store/db/releases.h"

namespace korvel::core {

// What a release write names: the component ("agent" or "dadaze"), the
// ring (canary, early, main or late; unused by the halts) and the version
// (unused by the override drop), each checked by the caller.
struct ReleaseTarget {
  std::string component;
  std::string ring;
  std::string version;
};

// In one org transaction: stores the org's suppression of the version on
// the ring (an existing one stays) and audits "release.suppress" (subject
// "<component>/<ring>", detail the version).
Status SuppressRelease(Core& c, const Context& ctx, const OrgID& org, const ReleaseTarget& t,
                       std::string_view actor);

// In one org transaction: deletes the suppression and audits
// "release.unsuppress"; refuses "<component> <version> isn't suppressed on
// ring "<ring>"" when there is none.
Status UnsuppressRelease(Core& c, const Context& ctx, const OrgID& org, const ReleaseTarget& t,
                         std::string_view actor);

// A dropped override and what the ring is offered for its component after it
// (none: nothing yet).
struct DroppedOverride {
  store::db::DroppedReleaseOverride dropped;
  std::optional<ReleaseOffer> after;
};

// Refuses NotBuilt("IsCanary") before anything is read while the release
// plane serves no ring offers. In one org transaction: drops the org's live
// override of the component on the ring (none: kErrNotFound, "the org has no
// live <component> override on ring "<ring>""), resolves the ring's offers
// for the org at the present time and audits "release.override.drop"
// (detail the version and signing level). After the commit (never on a dry
// run) a "release.override" notice names the actor, the dropped version and
// what the ring is offered now.
Result<DroppedOverride> DropReleaseOverride(Core& c, const Context& ctx, const OrgID& org,
                                            const ReleaseTarget& t, std::string_view actor);

// In one instance transaction: halts the version of the component for every
// org (the table is the record: no audit line), then logs it.
Status HaltRelease(Core& c, const Context& ctx, const ReleaseTarget& t, std::string_view actor);

// In one instance transaction: lifts the live halt, then logs it; refuses
// "<component> <version> isn't halted" when there is none.
Status UnhaltRelease(Core& c, const Context& ctx, const ReleaseTarget& t, std::string_view actor);

}  // namespace korvel::core
