// `korvel batch run`: 2 to 20 writes from a file, one command per line,
// sent in the profile's org under one passkey prompt, each dry-run first.
#pragma once

#include <cstdio>
#include <istream>
#include <string>
#include <vector>

#include "adminclient/wire.h"
#include "cli/flagset.h"

namespace korvel::cli {

inline constexpr size_t kMaxBatch = 20;

int runBatch(const Words& args, std::FILE* out, std::FILE* err);
// The items of a batch file in order, or "line %d: %v" of the first bad line.
Result<std::vector<adminclient::BatchItem>> readBatch(std::istream& in);
// One command's words as an item, or the refusal.
Result<adminclient::BatchItem> batchItem(const Words& words);
// A line's words: blanks and tabs part them, quotes group, no escapes.
Result<Words> splitCommand(std::string_view line);

}  // namespace korvel::cli
