// The event roll-up's memory (upkeep.cc) and its three per-org checks
// (findings.cc), run inside its org transaction under the memory's lock,
// which the job holds for the whole run: RunOnce may run it beside the loop.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "jobs/env.h"

namespace korvel::store {
class Tx;
}

namespace korvel::jobs {

struct RollupState {
  Mutex mu;
  Time mark GUARDED_BY(mu){};                          // the last run every org passed; zero: none
  std::set<std::string> identityPaged GUARDED_BY(mu);  // "<org>/<device>/<hour>"
  // "<org>/<device>" -> the hold time paged
  std::map<std::string, Time> heldPaged GUARDED_BY(mu);
};

// Each runs in org's transaction tx.
Status identityAnomaly(Env& env, const Context& ctx, store::Tx& tx, const OrgID& org,
                       int64_t replay_line, int64_t checkin_line, Time window_start, Time now)
    REQUIRES(env.rollupState().mu);
Status grantMembersUnshared(Env& env, const Context& ctx, store::Tx& tx, const OrgID& org,
                            Time now);
Status lighthouseHeld(Env& env, const Context& ctx, store::Tx& tx, const OrgID& org, Time now)
    REQUIRES(env.rollupState().mu);

}  // namespace korvel::jobs
