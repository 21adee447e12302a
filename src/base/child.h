// Child processes: a program found on the search path, run with its output
// collected, killed when the caller's context ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvel {

// The program's path as the PATH search finds it (as given when it names a
// folder).
Result<std::string> LookPath(const std::string& file);

struct ChildOutcome {
  std::string output;        // standard output and error together
  std::optional<Error> err;  // how it failed, if it did: "exit status N", "signal: killed", ...
};

// Runs the program with the arguments, the environment (absent: this
// process's own) and the input on its standard input (absent: /dev/null);
// its output is collected until it exits. The child is killed when the
// context is done.
ChildOutcome RunChild(const Context& ctx, const std::string& program,
                      const std::vector<std::string>& args,
                      const std::optional<std::vector<std::string>>& env = std::nullopt,
                      std::optional<std::string_view> input = std::nullopt);

}  // namespace korvel
