// The test of public IPv4 address space shared by the renderer's validator,
// the gateway ruleset and the egress rules. A pure function over read-only
// tables: safe from any thread.
#pragma once

#include "base/ip.h"

namespace korvel::render::dadaze {

// True iff the IPv4 prefix p counts as public: false only when both its first
// and its last address lie in reserved space (any rows of the reserved table,
// or both inside 100.64.0.0/10, or both inside 224.0.0.0/4). A prefix that only
// begins or only ends in reserved space is public. Callers pass IPv4 only;
// an invalid or IPv6 prefix is never public.
bool PublicV4(IPPrefix p);

}  // namespace korvel::render::dadaze
