// The purge that ends an org's deletion window: outside work that needs the
// org's rows first (TLS certs, the splash's certs for its zone, filed bug
// issues, the home's notices), then the org's rows, its people, and the
// tombstone; later passes over the tombstone finish the grant records held
// for unacknowledged revokes, the keys and the zone's delegation.
// Runs from the scheduler's single leader, one org at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/org/orgdelete_records.h"
#include "core/service/errors.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// One pass of the purge over an org; answers the plan of the pass, which
// is whole also when the instance audit line or the key step failed after
// the tombstone was written (a failure before it comes with the plan so
// far). Every failure names its step and is retried on the next pass,
// which starts again where the tombstone isn't written yet and otherwise
// only does the late outside steps.
Answered<OrgDeletionPlan> PurgeOrg(Core& c, const Context& ctx, const OrgID& org);

// Whether a deletion of the org is being purged.
Result<bool> purging(Core& c, const Context& ctx, const OrgID& org);

// Deletes the org's grant records and trust documents, except the grants
// whose revoke no peer has acknowledged while the deletion holds them
// (before its grants_until); adds counts and notes to the plan.
Status purgeGrants(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org, Time now,
                   OrgDeletionPlan& plan);

// Revokes and removes the splash org's TLS bundles for a deleted org's
// zone; answers how many went.
Result<int64_t> retireSplashZone(Core& c, const Context& ctx, std::string_view zone);

// Withdraws the org's queued bug reports and removes its filed issues;
// answers how many issues went.
Result<int64_t> removeBugIssues(Core& c, const Context& ctx, const OrgID& org);

// The people and instance-wide rows of an org that has lost its org rows:
// removes its home people and the people who were only there, drops the
// org from sessions and bridge identities, and its step-up rows and (with a
// zone) the zone's DNS rows. One transaction without org scope.
Status purgeInstanceRows(Core& c, const Context& ctx, const OrgID& org,
                         const std::vector<std::string>& people, OrgDeletionPlan& plan,
                         std::string_view zone);

// Removes a deleted org's zone delegation from the parent zone; answers a
// note for the pass, empty when there is nothing to say.
std::string undelegateDeleted(Core& c, const Context& ctx, const OrgID& org);

}  // namespace korvel::core
