#include "base/context.h"

#include <map>
#include <vector>

#include "base/mutex.h"

namespace korvel {

const Error kErrCanceled = NewError("context canceled");
const Error kErrDeadlineExceeded = NewError("context deadline exceeded");

// Shared by a context made with WithCancel and every context derived from
// it. A child state subscribes to its parent's so that cancelling the
// parent reaches it; the child holds the parent alive, never the reverse.
struct Context::CancelState {
  Mutex mu;
  bool cancelled GUARDED_BY(mu) = false;
  TimePoint cancelled_at GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> subs GUARDED_BY(mu);
  // Set before the state is shared, never after.
  std::shared_ptr<CancelState> parent;
  uint64_t parent_sub = 0;

  // Marks the state cancelled and runs the callbacks, outside the lock so
  // that a callback may use the context. Only the first call does anything.
  void Cancel() EXCLUDES(mu) {
    std::map<uint64_t, std::function<void()>> run;
    {
      MutexLock lock(mu);
      if (cancelled) return;
      cancelled = true;
      cancelled_at = Clock::now();
      run.swap(subs);
    }
    for (auto& [id, fn] : run) fn();
  }

  // Adds fn; false (fn untouched) when already cancelled.
  bool Add(std::function<void()>& fn, uint64_t& id) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (cancelled) return false;
    id = next_id++;
    subs.emplace(id, std::move(fn));
    return true;
  }

  void Remove(uint64_t id) EXCLUDES(mu) {
    MutexLock lock(mu);
    subs.erase(id);
  }

  bool Cancelled(TimePoint* at) EXCLUDES(mu) {
    MutexLock lock(mu);
    if (cancelled && at) *at = cancelled_at;
    return cancelled;
  }
};

Context Context::Background() { return Context(); }

Context Context::WithDeadline(TimePoint deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithTimeout(std::chrono::nanoseconds d) const {
  // Saturate rather than overflow for "practically forever" time-outs. The
  // clock reads after 1970, so adding any negative time-out cannot overflow.
  const TimePoint now = Clock::now();
  const auto dd = std::chrono::duration_cast<Clock::duration>(d);
  if (dd > TimePoint::max() - now) return WithDeadline(TimePoint::max());
  return WithDeadline(now + dd);
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto state = std::make_shared<CancelState>();
  if (cancel_) {
    state->parent = cancel_;
    std::weak_ptr<CancelState> weak = state;
    std::function<void()> propagate = [weak] {
      if (auto s = weak.lock()) s->Cancel();
    };
    uint64_t id = 0;
    if (cancel_->Add(propagate, id)) {
      state->parent_sub = id;
    } else {
      state->Cancel();
    }
  }
  Context c = *this;
  c.cancel_ = state;
  std::function<void()> cancel = [state] {
    state->Cancel();
    // The parent no longer needs to reach this child.
    if (state->parent) state->parent->Remove(state->parent_sub);
  };
  return {std::move(c), std::move(cancel)};
}

Context Context::Detached() const {
  Context c;
  c.values_ = values_;
  return c;
}

std::optional<Context::TimePoint> Context::Deadline() const { return deadline_; }

bool Context::Done() const { return !Err().has_value(); }

Status Context::Err() const {
  TimePoint at;
  bool cancelled = cancel_ && cancel_->Cancelled(&at);
  // Whichever came first decides the error, so it never changes once done.
  if (cancelled && (!deadline_ || at < *deadline_)) return Fail(kErrCanceled);
  if (deadline_ && Clock::now() >= *deadline_) return Fail(kErrDeadlineExceeded);
  if (cancelled) return Fail(kErrCanceled);
  return Ok();
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!cancel_) return 0;  // never cancelled: nothing will ever run
  uint64_t id = 0;
  if (!cancel_->Add(fn, id)) {
    fn();
    return 0;
  }
  return id;
}

void Context::Unsubscribe(uint64_t id) const {
  if (cancel_ && id != 0) cancel_->Remove(id);
}

Status SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  using steady = std::chrono::steady_clock;
  auto wait = std::chrono::duration_cast<steady::duration>(d);
  bool cut = false;  // the deadline ends the wait early
  if (std::optional<Context::TimePoint> dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<steady::duration>(*dl - Context::Clock::now());
    if (left < wait) {
      wait = left;
      cut = true;
    }
  }
  const steady::time_point until = steady::now() + wait;
  struct shared {
    Mutex mu;
    CondVar cv;
    bool cancelled GUARDED_BY(mu) = false;
  };
  auto sh = std::make_shared<shared>();
  uint64_t sub = ctx.OnCancel([sh] {
    MutexLock lock(sh->mu);
    sh->cancelled = true;
    sh->cv.NotifyAll();
  });
  {
    MutexLock lock(sh->mu);
    while (!sh->cancelled && sh->cv.WaitUntil(sh->mu, until)) {
    }
  }
  ctx.Unsubscribe(sub);
  // The two clocks may differ by a hair at the deadline: a wait the
  // deadline cut is past it.
  Status err = ctx.Err();
  if (!err || !cut) return err;
  return Fail(kErrDeadlineExceeded);
}

}  // namespace korvel
