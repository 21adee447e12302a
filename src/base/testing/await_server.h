// Waiting for a server that a test started as a child process. On a loaded
// machine one may take many seconds to answer, so the wait is long; one
// that exited fails at once instead of after the whole wait. Test-only;
// call from the thread that started the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace korvel::testing {

enum class ServerStart {
  kAnswered,  // answers() said yes
  kExited,    // the process ended first (it has been reaped)
  kSilent,    // neither within the limit
};

inline constexpr std::chrono::seconds kServerStartLimit{120};

// Asks answers() every 100 ms until it says yes, pid exits, or limit passes.
ServerStart AwaitServer(pid_t pid, const std::function<bool()>& answers,
                        std::chrono::seconds limit = kServerStartLimit);

}  // namespace korvel::testing
