// Client currency: telling a person whose client is older than control that
// it is, instead of only "unknown command", and `korvel version`. The check
// costs one unsigned read of control's verb list and runs only when a verb
// or flag is already unknown; it never changes an exit code.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "adminclient/wire.h"
#include "base/context.h"
#include "cli/flagset.h"

namespace korvel::cli {

// Fetches control's verb list from an admin API base URL; tests replace it.
using VerbFetcher =
    std::function<Result<std::vector<adminclient::VerbInfo>>(const Context&, const std::string&)>;
VerbFetcher& verbFetcher();

// The admin API of the profile a command with these words (after noun and
// verb) would use; "" with --socket anywhere or without a loadable profile.
std::string profileAPI(const Words& words);
// The message that this client is older than control at api, or "".
std::string outdated(const std::string& api, std::string_view noun, const Words& candidates,
                     std::string_view flag);
std::string hostOf(std::string_view url);
// The flag a "flag provided but not defined" error names, or "".
std::string undefinedFlag(const Error& err);

using VerbSigs = std::map<std::string, std::set<std::string>, std::less<>>;
VerbSigs sigsOf(const std::vector<adminclient::VerbInfo>& verbs);
VerbSigs localSigs();
// What a has and b lacks, sorted.
std::vector<std::string> diffVerbs(const VerbSigs& a, const VerbSigs& b);

int runVersion(const Words& words, std::FILE* out, std::FILE* err);

}  // namespace korvel::cli
