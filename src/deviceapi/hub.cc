#include "deviceapi/hub.h"

#include <chrono>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "deviceapi/frame.h"
#include "store/listener.h"

namespace korvel::deviceapi {

namespace hub {

constexpr Duration kListenLimit = std::chrono::seconds(10);

// Reads notifications until the context ends; after a failure reconnects
// with the back-off and wakes every watch once back.
void run(Hub* h, const Context& ctx, const std::string& conn_string,
         std::unique_ptr<store::Listener> l) {
  for (;;) {
    Result<store::Notification> n = l->Wait(ctx);
    if (n) {
      h->publish(n->payload);
      continue;
    }
    l->Close();
    if (ctx.Done()) return;
    Logf("deviceapi: watch hub: {}; reconnecting", n.error().text());
    auto since = std::chrono::steady_clock::now();
    // Tries for as long as it takes; the context ending stops the wait.
    Retry reconnect(ctx, kHubBackoff, 0);
    for (;;) {
      if (!reconnect.Next().value_or(false)) return;
      Result<std::unique_ptr<store::Listener>> back = hubListen(ctx, conn_string);
      if (back) {
        l = std::move(*back);
        break;
      }
      if (ctx.Done()) return;
    }
    auto away = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
    Logf("deviceapi: watch hub back after {}", FormatDuration(away));
    h->publishAll();
  }
}

}  // namespace hub

std::function<void()> WakeChan::Offer() {
  MutexLock lock(mu_);
  pending_ = true;
  return std::exchange(armed_, nullptr);
}

bool WakeChan::Take() {
  MutexLock lock(mu_);
  return std::exchange(pending_, false);
}

void WakeChan::Arm(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (!pending_) {
      armed_ = std::move(fn);
      return;
    }
    armed_ = nullptr;
  }
  fn();
}

Hub::~Hub() {
  if (stop) stop();
  if (loop.joinable()) loop.join();
}

std::pair<std::shared_ptr<WakeChan>, std::function<void()>> Hub::Subscribe(std::string_view org) {
  auto ch = std::make_shared<WakeChan>();
  std::string key(org);
  {
    MutexLock lock(mu);
    subs[key].insert(ch);
  }
  return {ch, [this, key, ch] {
            MutexLock lock(mu);
            if (auto it = subs.find(key); it != subs.end()) it->second.erase(ch);
          }};
}

void Hub::publish(std::string_view org) {
  // The armed callbacks run after the lock is released: what they do is
  // theirs, and the lock must never wait on it.
  std::vector<std::function<void()>> woken;
  {
    MutexLock lock(mu);
    auto it = subs.find(org);
    if (it == subs.end()) return;
    for (const std::shared_ptr<WakeChan>& ch : it->second)
      if (std::function<void()> fn = ch->Offer()) woken.push_back(std::move(fn));
  }
  for (std::function<void()>& fn : woken) fn();
}

void Hub::publishAll() {
  std::vector<std::string> orgs;
  {
    MutexLock lock(mu);
    orgs.reserve(subs.size());
    for (const auto& [org, chans] : subs) orgs.push_back(org);
  }
  for (const std::string& org : orgs) publish(org);
}

Result<std::unique_ptr<store::Listener>> hubListen(const Context& ctx,
                                                   std::string_view conn_string) {
  return store::Listener::Open(ctx.WithTimeout(hub::kListenLimit), conn_string, kGenChannel);
}

Result<std::shared_ptr<Hub>> StartHub(const Context& ctx, std::string_view conn_string) {
  std::unique_ptr<store::Listener> l = KORVEL_TRY(hubListen(ctx, conn_string));
  auto h = std::make_shared<Hub>();
  auto [loopCtx, cancel] = ctx.WithCancel();
  h->stop = cancel;
  // The loop holds the hub by address: the hub joins it before it goes.
  h->loop = std::thread([h = h.get(), loopCtx, cs = std::string(conn_string),
                         l = std::move(l)]() mutable { hub::run(h, loopCtx, cs, std::move(l)); });
  return h;
}

}  // namespace korvel::deviceapi
