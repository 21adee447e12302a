// Shell commands for tests: a line run with sh -c to its end, its standard
// output read whole. A command that wants its standard error too says so
// itself ("2>&1"), as one that drops it says "2>/dev/null". Test-only; call
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvel::testing {

struct ShellRun {
  int rc = -1;      // the exit status; -1 when it could not run or did not exit
  std::string out;  // its standard output
};

ShellRun Shell(const std::string& cmd);

// s in single quotes for a shell line, its own single quotes escaped.
std::string ShellQuote(std::string_view s);

}  // namespace korvel::testing
