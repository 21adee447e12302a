// Starting a child process for a test: its words, the parent's environment
// with the test's changes, its standard output and error in files. Tests
// start the korvel executable, the signer and test servers this one way.
// Test-only; call from the thread that waits for the child.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

// Variables to set in the child; a value of none removes the variable.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The argument and environment arrays execve and posix_spawn take, owning
// their texts. The environment is the parent's, each changed variable
// replaced (never listed twice, so the child reads the test's value).
class ExecLine {
 public:
  explicit ExecLine(std::vector<std::string> args, const EnvChanges& env = {});
  ExecLine(const ExecLine&) = delete;
  ExecLine& operator=(const ExecLine&) = delete;

  char** argv() { return argv_.data(); }
  char** envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

// Starts line with standard output to out and standard error to err, each
// created (0600) or truncated; err equal to out shares the one file. The
// child's pid, or -1 when it could not start.
pid_t SpawnTo(ExecLine& line, const std::string& out, const std::string& err);

}  // namespace korvel::testing
