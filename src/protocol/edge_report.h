// Bounds of what edge machines report at check-in: an edge host's report of
// itself and its instances, and a hosted instance's engine counters. Both
// sides apply the same checks (the host to its own report at start, control
// to every report it records). Pure functions; safe from any thread.
#pragma once

#include "base/error.h"
#include "protocol/records.h"

namespace korvel::protocol {

// Ok, or the first fault of the report: role, public addresses, port range,
// capacity, memory, instance count, then each instance in order.
Status Check(const EdgeHostReport& report);

// Ok, or the first counter outside its range: state 0 to 4, every other
// member 0 to 2^53.
Status Check(const EdgeInstanceCounters& counters);

// Removes the hosted-instance counters from a health report.
void DropEdge(Health& health);

}  // namespace korvel::protocol
