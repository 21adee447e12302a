// The signer role's launcher: `korvel signer [verb] [flags]` serves the
// control and operator operations, or runs one administrative verb and
// prints exactly one JSON object on standard output. Exit codes: 0 success,
// 1 failure, 2 a failure that is the custody-floor refusal, 3 a restore
// that waits for its bundles.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace korvel::cmd {

int RunSigner(const std::vector<std::string>& words, std::FILE* out, std::FILE* err);

// reseal, import-key, rewrap and allocator show: the signer host's side of
// the offline ceremonies (words after the verb).
int RunSignerCeremony(const std::string& verb, const std::vector<std::string>& words,
                      std::FILE* out, std::FILE* err);

// The bundle texts of a --restore-bundles file, in order; none for an empty
// path, a missing file, [] or null.
Result<std::vector<Bytes>> readRestoreBundles(const std::string& path);

}  // namespace korvel::cmd
