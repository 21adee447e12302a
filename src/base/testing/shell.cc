/*
 * Runs a command through popen and quotes words for such a command.
 */
#include "base/testing/shell.h"

#include <sys/wait.h>

#include <cstdio>

namespace korvel::testing {

ShellRun Shell(const std::string& cmd) {
  ShellRun r;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // Read to the end before pclose, so a command with much output is not left blocked on a full
  // pipe.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.rc = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  // Closes the quotes, adds an escaped one and opens them again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace korvel::testing
