// `korvel bug guide` and `korvel bug collect`, the two local steps of a bug
// report that send nothing, and the client's own limits: the size of the
// draft read and of the report `bug submit` sends.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/flagset.h"

namespace korvel::cli {

inline constexpr size_t kMaxDraft = 1048576;
inline constexpr size_t kReportBudget = 43648;

// The words after "bug": "guide" or "collect" and their flags.
int runBug(const Words& args, std::FILE* out, std::FILE* err);
int runBugGuide(const Words& args, std::FILE* out, std::FILE* err);
int runBugCollect(const Words& args, std::FILE* out, std::FILE* err);

// The draft's text; over kMaxDraft bytes is refused.
Result<std::string> readDraft(const std::string& path);

// The report argument of `bug submit` compacted (white space between
// tokens dropped), or the problem text the dispatcher answers without
// sending anything.
Result<std::string> submitReport(std::string_view report);

}  // namespace korvel::cli
