// The operations an operator request may name: each checks its arguments
// on the operator's side before any verb is sent, turns them into one or a
// few admin verbs over the bound call, checks that the answer says what was
// asked (a control too old to honour an argument is refused, naming what
// came back), and returns a small result plus, apart, the one-time secrets
// the verb handed out. Pure apart from the call; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "cli/opchannel.h"

namespace korvel::cli {

inline constexpr size_t kOpReasonMax = 500;
inline constexpr size_t kOpTicketMax = 100;
inline constexpr size_t kOpAbandonMax = 50;
inline constexpr int64_t kOpDiagMaxMinutes = 60;

// The 19 operations by name, fixed at start.
const OpTable& opTable();
// The operations that run at most once in one run.
const std::vector<std::string>& oncePerRunOps();

}  // namespace korvel::cli
