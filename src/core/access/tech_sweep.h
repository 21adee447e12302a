// Outside techs: a person whose home is another org runs tech tunnels here
// on that home's approval of their computer's key; when the home stops
// approving, the tunnels here stop too. Sweeps after a home revoke or a
// home org's deletion reach every org on this controller that holds the key
// as an outside tech device; the periodic re-ask asks the homes again; a
// cut blocklists the key's live tech certificates of that person here and
// marks their mints revoked. Each org and each pair runs in its own
// transaction, so one failure rolls back only its own work: the operations
// marked "joined" go on and answer all failures joined (one per line).
// Safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::core {

struct Core;

// After home revoked the key kid (of user, or of every person of that home
// when user is empty): in every other org that holds kid as an outside tech
// device of such a person, unless that org approves the key itself for the
// person, the person's live mints are revoked and "tech.revoke.home" is
// written by actor. Joined; each org's failure reads "<org>: <error>".
Status sweepOutsideTech(Core& c, const Context& ctx, const OrgID& home, const KeyID& kid,
                        const std::optional<PersonID>& user, std::string_view actor);

// An org starting its deletion: sweepOutsideTech for each of its tech
// devices, oldest first, as the home. Joined.
Status sweepHomeTech(Core& c, const Context& ctx, const OrgID& org, std::string_view actor);

// The periodic re-ask of one org: asks the homes of the outside people
// with live tunnels here that are heard by statement or held elsewhere, and
// cuts ("reask") those no longer approved. Under carried statements the
// lapsed ones are cut first, and that pass's failure ends the re-ask before
// any home is asked. Joined.
Status ReaskOutsideTech(Core& c, const Context& ctx, const OrgID& org);

// Cuts the live tunnels of kid and user in org for cause ("reask",
// "statement-lapsed" or "notice"): reason "home-<cause>", and when any were
// cut the audit line "tech.revoke.home-<cause>" by "system:home-approval"
// and, after commit, the "tech-device-revoked" notice. home is none for a
// person whose account holds no home org any more.
Status cutOutsideTech(Core& c, const Context& ctx, const OrgID& org,
                      const std::optional<OrgID>& home, const KeyID& kid, const PersonID& user,
                      std::string_view cause);

// Under carried statements: cuts ("statement-lapsed") every (kid, user) of
// org whose live mints all stood on a statement that no longer counts.
// Joined.
Status cutCarriedLapsed(Core& c, const Context& ctx, const OrgID& org);

}  // namespace korvel::core
