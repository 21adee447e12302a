/*
 * Builds the argument and environment arrays of a child, then spawns it with its output sent to
 * files.
 */
#include "base/testing/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string_view>
#include <utility>

extern char** environ;

namespace korvel::testing {

ExecLine::ExecLine(std::vector<std::string> args, const EnvChanges& env) : args_(std::move(args)) {
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    // Drops each variable the test names, whether it gets a new value below or is to be removed.
    if (!env.contains(std::string(kv.substr(0, kv.find('='))))) env_.emplace_back(kv);
  }
  for (const auto& [k, v] : env)
    if (v) env_.push_back(k + "=" + *v);
  // The pointers are taken only once args_ and env_ are complete: growing a vector could move the
  // short texts held inside the strings.
  for (std::string& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (std::string& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

pid_t SpawnTo(ExecLine& line, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // One open shared by both descriptors keeps one file offset; with two opens the streams would
  // write over each other.
  if (err == out)
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first word must be a path to the program.
  const int rc = ::posix_spawn(&pid, line.argv()[0], &fa, nullptr, line.argv(), line.envp());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace korvel::testing
