// `korvel db`: database administration from the control host (bootstrap,
// status, migrate, backup, and the daily late purge with the retention
// trim). Each verb reads its connection string from an environment
// variable named by a flag, prints one JSON object on standard output and
// returns the exit code. Runs on the calling thread only.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace korvel::cmd::db {

// Runs the verb in args[0] with its flags; returns the process exit code:
// 0 success, 2 a refusal that demands a fresh pre-release backup, 1 anything
// else.
int RunDb(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace korvel::cmd::db
