// The process-wide client identity that every admin request of this process
// carries as its `client` member. The process entry sets it once before any
// client is made; admin clients made later read it. Safe from any thread.
#pragma once

#include "protocol/records.h"

namespace korvel::protocol {

void SetProcessClientVersion(ClientVersion v);
// A copy of the value last set; empty name and version before the first set.
ClientVersion ProcessClientVersion();

}  // namespace korvel::protocol
