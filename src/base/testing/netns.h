// Network namespaces for tests: the way to make one here, why one can't be
// made, and a test run again inside one of its own, where addresses, nft
// rulesets and forwarding switches harm nothing of the host's. Test-only;
// call from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

// How to enter a new network namespace here: "unshare --net" as root, else
// "unshare --user --map-root-user --net"; none when neither works. Probed
// once.
const std::optional<std::string>& UnshareNet();

// Why the shell command `probe` can't run in a new network namespace here,
// or none when it can.
std::optional<std::string> NetnsUnavailable(const std::string& probe = "true");

// Runs the test that calls it again, in a new network namespace: the test
// binary under UnshareNet(), filtered to that test, with the environment
// variable `marker` set. There (marker set) it answers true and the test
// goes on; here it checks that the run passed and answers false.
bool InOwnNetns(const char* marker);

// Why a HeldNetns can't be made and entered here (it needs root), or none.
std::optional<std::string> HeldNetnsUnavailable();

// A new network namespace held open by a program run in it (as root:
// "unshare --net" and the program's argv), for a test that reaches in with
// nsenter or /proc/<pid>/net. The program is killed and reaped when this
// ends.
class HeldNetns {
 public:
  // Starts the program; Ready() tells whether it stands in a namespace of
  // its own within two seconds.
  explicit HeldNetns(const std::vector<std::string>& argv);
  ~HeldNetns();
  HeldNetns(const HeldNetns&) = delete;
  HeldNetns& operator=(const HeldNetns&) = delete;

  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }
  // "/proc/<pid>/ns/net", for nsenter --net=.
  std::string NetPath() const;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace korvel::testing

// Skips the test for the reason an optional text gives, or fails it under CI,
// where every tool of the setup is present.
#define KORVEL_SKIP_FOR(why)                     \
  do {                                           \
    if (std::optional<std::string> why_ = why) { \
      if (std::getenv("CI")) FAIL() << *why_;    \
      GTEST_SKIP() << *why_;                     \
    }                                            \
  } while (0)
