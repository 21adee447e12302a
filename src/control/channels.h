// The two channels of the running control role. The fatal-error channel is
// shared by every listener task and the scheduler: the first error it
// carries ends the role. The TLS kick channel wakes the TLS issuer. Sending
// on either never blocks, so a failing task can never hang on it. Every
// member is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace korvel::control {

class FatalChannel {
 public:
  static constexpr size_t kCapacity = 8;

  // Where an error that finds the channel full is written before it is
  // dropped; empty: the process log.
  explicit FatalChannel(std::function<void(std::string_view)> log = {}) : log_(std::move(log)) {}

  // Queues the error without waiting; false (the error logged and dropped)
  // when kCapacity errors are already waiting.
  bool Send(Error err);
  // The first waiting error; none once ctx is cancelled with none waiting.
  std::optional<Error> Wait(const Context& ctx);

 private:
  std::function<void(std::string_view)> log_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Error> q_ GUARDED_BY(mu_);
};

class KickChannel {
 public:
  // Leaves one kick waiting; a kick while one waits is dropped.
  void Kick();
  // Takes the waiting kick: true when there was one.
  bool Take();
  // Takes a kick that waits or comes before until: false at until or once
  // ctx is cancelled.
  bool Wait(const Context& ctx, std::chrono::steady_clock::time_point until);

 private:
  Mutex mu_;
  CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;
};

}  // namespace korvel::control
