#include "deviceapi/watch.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "core/core.h"
#include "core/fleet/watch.h"
#include "core/org/orgs.h"
#include "deviceapi/frame.h"
#include "deviceapi/hub.h"
#include "deviceapi/ops.h"
#include "deviceapi/server.h"
#include "protocol/records.h"

namespace korvel::deviceapi {

namespace watch_detail {

using Steady = std::chrono::steady_clock;

// A pool for short jobs and a timer that posts jobs into it when they are
// due. One per process, started at first use and kept until the process
// ends, as the watches it serves may outlive any one server's requests.
class runner {
 public:
  static runner& get() {
    static runner* r = new runner();  // never destroyed: its threads run to the end
    return *r;
  }

  void post(std::function<void()> fn) {
    {
      MutexLock lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    jobsCv_.NotifyOne();
  }

  // Posts many jobs under one lock and one wake-up of the workers.
  void post(std::vector<std::function<void()>> fns) {
    if (fns.empty()) return;
    {
      MutexLock lock(mu_);
      for (std::function<void()>& fn : fns) jobs_.push_back(std::move(fn));
    }
    jobsCv_.NotifyAll();
  }

  void at(Steady::time_point t, std::function<void()> fn) {
    bool first;
    {
      MutexLock lock(mu_);
      auto it = timers_.emplace(t, std::move(fn));
      first = it == timers_.begin();
    }
    if (first) timerCv_.NotifyOne();
  }

 private:
  runner() {
    for (int i = 0; i < kWatchWorkers; ++i) std::thread([this] { work(); }).detach();
    std::thread([this] { tick(); }).detach();
  }

  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(mu_);
        while (jobs_.empty()) jobsCv_.Wait(mu_);
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  void tick() {
    MutexLock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        timerCv_.Wait(mu_);
        continue;
      }
      auto first = timers_.begin();
      if (first->first > Steady::now()) {
        timerCv_.WaitUntil(mu_, first->first);
        continue;
      }
      jobs_.push_back(std::move(first->second));
      timers_.erase(first);
      jobsCv_.NotifyOne();
    }
  }

  Mutex mu_;
  CondVar jobsCv_, timerCv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::multimap<Steady::time_point, std::function<void()>> timers_ GUARDED_BY(mu_);
};

protocol::Resp answer(bool changed, int64_t gen) {
  protocol::Resp r;
  r.changed = changed;
  r.gen = gen;
  return r;
}

// Waits on the runner's timer: a re-read waiting out a back-off holds none
// of its threads.
void runnerLater(Duration wait, std::function<void()> fn) {
  runner::get().at(Steady::now() + std::chrono::duration_cast<Steady::duration>(wait),
                   std::move(fn));
}

// The org's generation read again after a wake-up, given to then; a failed
// read counts as 0.
void reread(Server& s, std::string_view org, std::function<void(int64_t)> then) {
  // An org not of its form has no generation to read.
  std::optional<OrgID> id = OrgID::Parse(org);
  if (!id) return then(0);
  auto gen = std::make_shared<int64_t>(0);
  retryRead(
      Context::Background(), readDeadline(s, {}),
      [&s, id = *id, gen](const Context& rctx) -> Status {
        *gen = KORVEL_TRY(core::WatchGeneration(s.core(), rctx, id));
        return Ok();
      },
      runnerLater, [gen, then = std::move(then)](Status st) { then(st ? *gen : 0); });
}

void queueWake(Server& s, std::string_view org, std::weak_ptr<hold> w);

// One held watch. Every event (a wake-up, the hold's end, the client going
// away, a newer watch of the same key and org) is posted to the runner, a
// wake-up through its org's queue (readWoken); finish runs once and gives
// the answer.
struct hold : std::enable_shared_from_this<hold> {
  Server& s;
  std::string org;
  std::string key;
  int64_t genSeen = 0;
  int64_t firstGen = 0;
  Context ctx;                   // the hold context
  std::function<void()> cancel;  // ends it
  uint64_t cancelSub = 0;
  std::shared_ptr<Hub> hub;  // kept alive while subscribed
  std::shared_ptr<WakeChan> chan;
  std::function<void()> unsubscribe;
  AnswerFn done;

  Mutex mu;
  bool finished GUARDED_BY(mu) = false;
  // The hold keeps itself until it finishes; every callback holds it weakly.
  std::shared_ptr<hold> self;

  hold(Server& srv, AnswerFn d) : s(srv), done(std::move(d)) {}

  bool over() {
    MutexLock lock(mu);
    return finished;
  }

  // Waits for the next wake-up on the channel, which queues the watch for
  // its org's next read. The callback runs on the publishing thread.
  void arm() {
    if (!chan) return;
    std::weak_ptr<hold> w = weak_from_this();
    chan->Arm([w] {
      if (auto h = w.lock()) queueWake(h->s, h->org, w);
    });
  }

  void finish(protocol::Resp a) {
    {
      MutexLock lock(mu);
      if (finished) return;
      finished = true;
    }
    if (unsubscribe) unsubscribe();
    {
      runningWatches& running = s.watches();
      MutexLock lock(running.mu);
      auto it = running.byKey.find(key);
      if (it != running.byKey.end()) {
        const auto* mine = it->second.target<ender>();
        if (mine && mine->id == this) running.byKey.erase(it);
      }
    }
    ctx.Unsubscribe(cancelSub);
    cancel();
    std::shared_ptr<hold> keep = std::move(self);
    AnswerFn d = std::move(done);
    d({.answer = std::move(a), .err = Ok()});
  }

  // The ending function stored in the server's table; it knows whose it is.
  struct ender {
    std::weak_ptr<hold> h;
    const hold* id;
    void operator()() const {
      if (auto p = h.lock()) p->cancel();
    }
  };
};

// Reads the org's generation once for every watch of it queued so far and
// answers those it changed; the others wait again. The read has no one
// watch's context: its retry budget bounds it, and a watch that ends
// meanwhile is answered on its own.
void readWoken(Server& s, const std::string& org) {
  std::vector<std::weak_ptr<hold>> queued;
  {
    wakeQueue& wakes = s.wakes();
    MutexLock lock(wakes.mu);
    if (auto it = wakes.orgs.find(org); it != wakes.orgs.end()) queued.swap(it->second);
  }
  // Each takes its signal before the read begins, so that a change
  // committed while it runs wakes the watch again.
  std::vector<std::shared_ptr<hold>> woken;
  woken.reserve(queued.size());
  for (const std::weak_ptr<hold>& w : queued) {
    std::shared_ptr<hold> h = w.lock();
    if (!h || h->over()) continue;
    if (!h->chan->Take()) {
      h->arm();
      continue;
    }
    woken.push_back(std::move(h));
  }
  if (woken.empty()) return;
  reread(s, org, [woken = std::move(woken)](int64_t gen) mutable {
    std::vector<std::function<void()>> answers;
    for (std::shared_ptr<hold>& h : woken) {
      if (gen > h->genSeen)
        answers.push_back([h = std::move(h), gen] { h->finish(answer(true, gen)); });
      else
        h->arm();
    }
    runner::get().post(std::move(answers));
  });
}

void queueWake(Server& s, std::string_view org, std::weak_ptr<hold> w) {
  bool first = false;
  {
    wakeQueue& wakes = s.wakes();
    MutexLock lock(wakes.mu);
    auto it = wakes.orgs.find(org);
    if (it == wakes.orgs.end()) it = wakes.orgs.try_emplace(std::string(org)).first;
    first = it->second.empty();
    it->second.push_back(std::move(w));
  }
  if (first) runner::get().post([&s, org = std::string(org)] { readWoken(s, org); });
}

// The first read, retried while the database is unavailable, then given
// to then. Everything it reads is kept by value: a retry outlives the call.
void firstRead(Server& s, const Context& ctx, const net::Request& r, const net::Responder& w,
               std::string org, KeyID kid, protocol::WatchReq req,
               std::function<void(Result<core::WatchStart>)> then) {
  auto got = std::make_shared<core::WatchStart>();
  retryRead(
      ctx, readDeadline(s, r.received),
      [&s, got, org = std::move(org), kid = std::move(kid),
       req = std::move(req)](const Context& rctx) -> Status {
        // The request's org as the store takes it: a text not of its form
        // is the store's refusal, as it was.
        const OrgID id = KORVEL_TRY(core::storeOrg(org));
        *got = KORVEL_TRY(core::StartWatch(
            s.core(), rctx,
            {.org = id, .kid = kid, .dev = req.dev, .tech_mint = req.tech_mint, .now = [&s] {
               return now(s);
             }}));
        return Ok();
      },
      requestLater(w),
      [got, then = std::move(then)](Status st) {
        if (!st) return then(Fail(st.error()));
        then(*got);
      });
}

}  // namespace watch_detail

std::string watchKey(const KeyID& kid, std::string_view org) {
  std::string k(kid);
  k += '|';
  k += org;
  return k;
}

namespace watch_detail {

// The watch once its first read is in: answered at once, or held.
void startHold(Server& s, const Context& ctx, const net::Responder& w, std::shared_ptr<hold> h,
               Result<core::WatchStart> first) {
  auto quit = [&h](OpAnswer a) {
    if (h->unsubscribe) h->unsubscribe();
    AnswerFn d = std::move(h->done);
    d(std::move(a));
  };
  if (!first) return quit({.answer = {}, .err = Fail(first.error())});
  if (first->org_gone) return quit({.answer = answer(true, 0), .err = Ok()});
  const int64_t gen = first->gen;
  if (gen > h->genSeen) return quit({.answer = answer(true, gen), .err = Ok()});

  h->firstGen = gen;
  Duration holdFor = s.watchHold();
  auto [hctx, cancel] = ctx.WithCancel();
  h->ctx = hctx.WithTimeout(holdFor);
  h->cancel = cancel;
  h->self = h;
  {
    runningWatches& running = s.watches();
    MutexLock lock(running.mu);
    auto& slot = running.byKey[h->key];
    if (slot) slot();  // ends the older watch of this key and org
    slot = hold::ender{h, h.get()};
  }
  std::weak_ptr<hold> weak = h;
  auto end = [weak] {
    runner::get().post([weak] {
      if (auto p = weak.lock()) p->finish(answer(false, p->firstGen));
    });
  };
  h->cancelSub = h->ctx.OnCancel(end);
  runner::get().at(Steady::now() + holdFor, end);
  w.OnClose([cancel] { cancel(); });
  h->arm();
}

}  // namespace watch_detail

void watch(Server& s, const Context& ctx, const protocol::Verified& v, const net::Request& r,
           const net::Responder& w, AnswerFn done) {
  using namespace watch_detail;
  protocol::WatchReq req;
  if (!json::Unmarshal(AsText(v.Body), &req))
    return done({.answer = {}, .err = Fail(protocol::Errf(protocol::kCodePolicyDenied, "body"))});
  Result<KeyID> kid = verifiedKid(v);
  if (!kid) return done({.answer = {}, .err = Fail(kid.error())});

  auto h = std::make_shared<hold>(s, std::move(done));
  h->org = v.Common.org;
  h->key = watchKey(*kid, h->org);
  h->genSeen = req.gen_seen;
  // Subscribed before the first read, so that a change committed between
  // that read and the hold still wakes the watch.
  if (s.hub()) {
    h->hub = s.hub();
    auto [chan, unsubscribe] = s.hub()->Subscribe(h->org);
    h->chan = std::move(chan);
    h->unsubscribe = std::move(unsubscribe);
  }
  firstRead(s, ctx, r, w, v.Common.org, *kid, std::move(req),
            [&s, ctx, w, h](Result<core::WatchStart> first) {
              startHold(s, ctx, w, h, std::move(first));
            });
}

}  // namespace korvel::deviceapi
