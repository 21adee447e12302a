// The switch of local approval (outside_local_approval) and its 48-hour
// end: turning it on records when it turns itself off (outside_local_until),
// turning it off, by hand or by the periodic step, ends every local approval
// of the org and cuts the live tech certificates they held. Safe from any
// thread: the reaction and the ending run in the caller's transaction,
// OutsideLocalExpire in its own, under the org's settings lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// After a new outside_local_approval is stored (from and to as the
// registry shows them): off to on stores outside_local_until = now + 48 h;
// on to off deletes it and ends every local approval by actor; any other
// change keeps the stored end.
Status outsideLocalSwitched(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                            std::string_view from, std::string_view to, std::string_view actor);

// Ends every local approval of org that is neither revoked here nor marked
// "home-revoked", admin rows first: each row is deleted (a tech row's
// waiting approvals denied and its live tech certificates revoked first)
// and audited "<prefix>ended" by actor. Revoked rows stay, unaudited and
// uncounted. The number of rows gathered; the first error stops it.
Result<int64_t> endLocalApprovals(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                                  std::string_view actor);

// The periodic step for one org, in one transaction that takes
// lockSettings before it writes anything (a pass that writes nothing takes
// no lock): switch on and outside_local_until ahead: nothing; on with none
// stored:
// stores one; on and past (or unreadable): turns it off by
// "system:outside-local-48h" (every local approval ends, the generation
// moves, "org.set" audited); off: ends any local approval left. The
// "security-setting-change" notice goes out after commit. Any error rolls
// it all back.
Status OutsideLocalExpire(Core& c, const Context& ctx, const OrgID& org);

}  // namespace korvel::core
