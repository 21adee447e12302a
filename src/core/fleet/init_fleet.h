#pragma once
// The fleet and policy set-up of Core: fills the slots that earlier folders
// call into this library through (the org settings check a default zone,
// apply a tech_mintable list, ...). A slot already set is kept, so a test or
// the control role can install its own first.

namespace korvel::core {

struct Core;

// Fills the empty slots this library serves. Call once, before any request
// task starts.
void InitFleet(Core& c);

}  // namespace korvel::core
