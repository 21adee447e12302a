// `korvel org standup`: stands an org migrated from the predecessor up to
// what a predecessor read file describes, through the ordinary admin verbs
// of the profile's org, one passkey prompt per batch of at most 20 writes;
// or, by mode, shows the plan (--dry-run), the reservations (--status), the
// policy and infrastructure parity (--policy-diff) or the stand-up's pass
// (--verify). It keeps no state: a run that stopped is finished by running
// it again, since the plan only holds what control lacks. One command, one
// thread.
#pragma once

#include <cstdio>

#include "cli/flagset.h"

namespace korvel::cli {

inline constexpr size_t kStandupBatch = 20;

// The words after `org standup`; the exit code.
int runOrgStandup(const Words& args, std::FILE* out, std::FILE* err);

}  // namespace korvel::cli
