// The bug watch's daily cap of model calls, kept in the database.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "bugwatch/reader.h"
#include "jobs/env.h"

namespace korvel::jobs {

// Counts the bug watch's model calls against a daily cap, per date of the
// watch's zone, in the database (so every instance shares the cap). The
// case reader calls Take before each model call. The counter is made before
// the runner whose bug watch holds it, and is attached to that runner's Env
// before the first pass.
class BugWatchCounter final : public bugwatch::CallCounter {
 public:
  explicit BugWatchCounter(int64_t cap) : cap_(cap) {}
  void Attach(Env& env) { env_ = &env; }
  // bugwatch::ErrDailyCap when the day's calls are used up (or the cap is
  // under 1).
  Status Take(const Context& ctx) override;

 private:
  Env* env_ = nullptr;  // none until attached: every call is refused
  int64_t cap_;
};

}  // namespace korvel::jobs
