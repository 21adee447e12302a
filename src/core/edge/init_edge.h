#pragma once
// The edge set-up of Core: fills the slots through which the fleet, the
// policy model and the renderers call into this library (where an org's
// hosted instances run, its site relays, a relay's declared address and
// the relay findings). A slot already set is kept, so a test or the
// control role can install its own first.

namespace korvel::core {

struct Core;

// Fills the empty slots this library serves. Call once, before any request
// task starts.
void InitEdge(Core& c);

}  // namespace korvel::core
