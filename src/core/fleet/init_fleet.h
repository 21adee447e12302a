#pragma once
// The fleet and policy set-up of Core: installs the port that earlier
// folders reach this library through (core/ports/fleet.h: the org settings
// check a default zone and apply a tech_mintable list, the org overview
// reads the convergence report). A port already installed is kept, so a
// test or the control role can install its own first.

namespace korvel::core {

struct Core;

// Installs this library's fleet port when Core still holds the default.
// Call once, before any request task starts.
void InitFleet(Core& c);

}  // namespace korvel::core
