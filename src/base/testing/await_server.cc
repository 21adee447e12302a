/*
 * Polls a child process until it answers, ends or runs out of time.
 */
#include "base/testing/await_server.h"

#include <sys/wait.h>

#include <thread>

namespace korvel::testing {

ServerStart AwaitServer(pid_t pid, const std::function<bool()>& answers,
                        std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Asked before the other checks, so even a limit of zero gives one try.
    if (answers()) return ServerStart::kAnswered;
    int status = 0;
    // WNOHANG gives 0 while the child runs; a return of pid has reaped it, so the caller must not
    // wait for it again.
    if (::waitpid(pid, &status, WNOHANG) == pid) return ServerStart::kExited;
    if (std::chrono::steady_clock::now() >= until) return ServerStart::kSilent;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace korvel::testing
