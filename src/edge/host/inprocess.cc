/*
 * Runs each placement's instance on a thread of its own and keeps one record per placement id in
 * procs_. Ensure puts the record in the map, opens the instance and starts the thread, which marks
 * the record as not running when Run returns. Stop takes the record out, cancels its context and
 * joins the thread; Remove, Restart and StopAll go through it.
 */
#include "edge/host/inprocess.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/mutex.h"
#include "base/random.h"
#include "edge/instance/instance.h"

namespace korvel::edge::host {

InProcess::InProcess(std::shared_ptr<const net::HttpClient> http, Duration interval, LogFn log)
    : http_(std::move(http)), interval_(interval), log_(std::move(log)) {
  // Calling an empty std::function throws, so a no-op stands in and Ensure can log without a
  // check.
  if (!log_) log_ = [](const std::string&) {};
}

InProcess::~InProcess() { StopAll(); }

Status InProcess::Ensure(const Context&, const Spec& spec) {
  const std::string& id = spec.Placement.id;
  bool stale = false;
  {
    MutexLock lock(mu_);
    auto it = procs_.find(id);
    if (it != procs_.end()) {
      if (it->second->state.Running && it->second->state.Image == spec.Placement.image) return Ok();
      stale = true;
    }
  }
  // Stop takes mu_ itself, so it runs after the block above. A record whose instance failed to
  // open is stale too: the next Ensure tries again.
  if (stale) Stop(id);

  auto p = std::make_shared<Proc>();
  p->spec = spec;
  p->state = State{.ID = HexEncode(RandomBytes(16)),
                   .Running = true,
                   .Image = spec.Placement.image,
                   .Started = Now()};
  // The instance outlives this call: its context is the process's own.
  auto [ctx, cancel] = Context::Background().WithCancel();
  p->cancel = cancel;
  {
    MutexLock lock(mu_);
    p->state.Pid = ++pid_;
    procs_[id] = p;
  }
  auto in = instance::Instance::Open(instance::Config{.Dir = spec.Dir,
                                                      .Kind = spec.Placement.kind,
                                                      .Interval = interval_,
                                                      .HTTP = http_,
                                                      .Log = log_,
                                                      .ListenHost = "127.0.0.1"});
  if (!in) {
    log_(fmt::format("instance {}: {}\n", id, in.error().text()));
    MutexLock lock(mu_);
    p->state.Running = false;
    p->state.Exit = 1;
    return Ok();
  }
  std::shared_ptr<instance::Instance> inst(std::move(*in));
  std::weak_ptr<Proc> weak = p;
  // The record owns the thread, so the thread holds it only weakly and skips the update if it is
  // gone.
  std::thread task([this, inst, ctx = ctx, weak]() mutable {
    (void)inst->Run(ctx);
    inst.reset();
    if (auto q = weak.lock()) {
      MutexLock lock(mu_);
      q->state.Running = false;
    }
  });
  MutexLock lock(mu_);
  p->task = std::move(task);
  return Ok();
}

void InProcess::Stop(const std::string& id) {
  std::shared_ptr<Proc> p;
  {
    MutexLock lock(mu_);
    auto it = procs_.find(id);
    if (it == procs_.end()) return;
    p = it->second;
    // Out of the map first: a second Stop for the id finds nothing and returns without waiting.
    procs_.erase(it);
  }
  p->cancel();
  std::thread t;
  {
    MutexLock lock(mu_);
    t = std::move(p->task);
  }
  // mu_ is free here because the ending thread takes it to clear Running. A record whose open
  // failed has no thread to join.
  if (t.joinable()) t.join();
}

Result<std::map<std::string, State>> InProcess::List(const Context&) {
  MutexLock lock(mu_);
  std::map<std::string, State> out;
  for (const auto& [id, p] : procs_) out[id] = p->state;
  return out;
}

Status InProcess::Remove(const Context&, const std::string& id) {
  Stop(id);
  return Ok();
}

Status InProcess::Restart(const Context& ctx, const std::string& id) {
  Spec spec;
  {
    MutexLock lock(mu_);
    auto it = procs_.find(id);
    if (it == procs_.end()) return Fail(fmt::format("no instance for placement {}", id));
    spec = it->second->spec;
  }
  Stop(id);
  return Ensure(ctx, spec);
}

void InProcess::StopAll() {
  // Stop erases from procs_, so the ids are copied before the loop.
  std::vector<std::string> ids;
  {
    MutexLock lock(mu_);
    for (const auto& [id, p] : procs_) ids.push_back(id);
  }
  for (const auto& id : ids) Stop(id);
}

}  // namespace korvel::edge::host
