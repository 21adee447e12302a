// A context that is cancelled when the process receives SIGINT, and only
// then (the terminate signal is not caught unless asked for): the stop
// signal of the server roles. The handler only writes to a pipe (all a signal handler may safely
// do), so it serves whichever thread the signal lands on; a watcher thread
// reads the pipe and cancels. The previous disposition comes back when the
// watch ends. One watch at a time per process, made and ended on one thread.
#pragma once

#include <signal.h>

#include <thread>

#include "base/context.h"

namespace korvel {

class InterruptWatch {
 public:
  InterruptWatch() : InterruptWatch(false) {}
  // With terminate_too, SIGTERM cancels as well (the edge roles).
  explicit InterruptWatch(bool terminate_too);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  struct sigaction old_ = {};
  struct sigaction old_term_ = {};
  bool term_ = false;
  int pipe_[2] = {-1, -1};
  int stopfd_ = -1;
  Context ctx_;
  std::thread watcher_;
};

}  // namespace korvel
