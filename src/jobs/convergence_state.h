// The convergence judgement's memory (convergence.cc): the render pages,
// and ConvergeOrgNow's per-org locks and its cache.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/ids.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "jobs/env.h"

namespace korvel::jobs {

struct ConvergenceState {
  Mutex renderMu;
  std::map<std::string, Time> renderPaged GUARDED_BY(renderMu);  // "<org>\0<message>" -> last paged
  Mutex convMu ACQUIRED_AFTER(renderMu);
  std::map<std::string, std::shared_ptr<Mutex>> convOrg GUARDED_BY(convMu);
  std::map<std::string, ConvergeReport> convLast GUARDED_BY(convMu);
};

// The org's ConvergeOrgNow lock.
std::shared_ptr<Mutex> convergeLock(Env& env, const OrgID& org)
    EXCLUDES(env.convergenceState().convMu);
// "render-failed" at most once an hour per org and message; renderClear
// forgets the org's pages so that the next failure pages at once.
void renderAlarm(Env& env, const Context& ctx, const OrgID& org, const std::string& msg)
    EXCLUDES(env.convergenceState().renderMu);
void renderClear(Env& env, const OrgID& org) EXCLUDES(env.convergenceState().renderMu);

}  // namespace korvel::jobs
