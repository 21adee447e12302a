// The release rings and ladder sync's memory (rings.cc, ladder.cc) and the
// sync's steps, all under the memory's lock, held for a whole sync (the
// job's and the verb's), fetch included.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "core/ports/jobs.h"
#include "jobs/env.h"
#include "releasemanifest/rings.h"

namespace korvel::jobs {

struct RingsState {
  Mutex mu;
  std::map<std::string, Time> paged GUARDED_BY(mu);  // alarm text -> last paged
  Time ladderStalePaged GUARDED_BY(mu){};
};

RingsSynced syncRings(Env& env, const Context& ctx) EXCLUDES(env.ringsState().mu);
RingsSynced ringsPass(Env& env, const Context& ctx, const std::string& stored,
                      const releasemanifest::RingsFetched& f,
                      const std::function<RingsSynced(const Error&)>& refuse,
                      const core::RingsMirror& was) REQUIRES(env.ringsState().mu);
LadderSynced syncLadder(Env& env, const Context& ctx, const releasemanifest::RingsFetched& f)
    REQUIRES(env.ringsState().mu);
LadderSynced syncLadderDoc(Env& env, const Context& ctx, const releasemanifest::RingsFetched& f)
    REQUIRES(env.ringsState().mu);
void ladderStale(Env& env, const Context& ctx, LadderMirror& m) REQUIRES(env.ringsState().mu);
void ringsAlarm(Env& env, const Context& ctx, const std::string& text, std::string_view kind)
    REQUIRES(env.ringsState().mu);

}  // namespace korvel::jobs
