// Release offers: which release of each updatable component ("agent",
// "dadaze") a device of an org is offered. The offer is the org's live
// override for the ring (a canary-level one only for canaries), else the
// release the ladder reached for the ring, raised to the sticky security
// floor and, for canaries, to the ladder's beta; a halted or suppressed
// version is still answered, marked withheld. Everything runs in the
// caller's transaction and changes nothing. No state: safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/ports/releases.h"
#include "releasemanifest/rings.h"

namespace korvel::store {
class Tx;
namespace db {
struct Device;
}
}  // namespace korvel::store

namespace korvel::core {

// The components in the order they are resolved.
inline constexpr std::string_view kReleaseComponents[] = {"agent", "dadaze"};

// The device's own ring, else its org's.
Result<std::string> EffectiveRing(const Context& ctx, store::Tx& tx, const OrgID& org,
                                  const std::optional<std::string>& own);

// Whether the org (or the key id, where one is given) is in the newest
// rings version while it is unexpired. A failed read counts as not canary;
// the read runs under a savepoint so that its failure leaves the caller's
// transaction usable.
bool IsCanary(const Context& ctx, store::Tx& tx, const OrgID& org, const std::optional<KeyID>& kid);

// The ring's offers by component, from the current ladder (CurrentLadder,
// core/fleet/ladder.h); a component without one is absent. Any read error
// (or an unparsable ladder) answers no offers at all.
Result<std::map<std::string, ReleaseOffer>> ResolveRing(const Context& ctx, store::Tx& tx,
                                                        const OrgID& org, std::string_view ring,
                                                        bool canary, Time now);

// ResolveRing on the device's effective ring with its canary membership; a
// stored key id not of its form is an error.
Result<DeviceOffers> ResolveDevice(const Context& ctx, store::Tx& tx, const OrgID& org, Time now,
                                   const store::db::Device& d);

// One component's offer on a ring, from a ladder that may be absent.
Result<std::optional<ReleaseOffer>> resolveComponent(const Context& ctx, store::Tx& tx,
                                                     const releasemanifest::Ladder* ladder,
                                                     const OrgID& org, std::string_view component,
                                                     bool canary, std::string_view ring, Time now);

}  // namespace korvel::core
