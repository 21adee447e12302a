// The hand-off claim and leave operations (their handlers are declared in
// ops.h): a machine being handed over to this controller claims its device
// here, naming the epoch of the org's current trust document, and a machine
// removes itself from its org. Each decodes the request and calls the
// core's operation (core/fleet/handoff.h) with the frame's counter check;
// a claim's issuance and delivery follow the commit. Functions keep no
// state.
#pragma once

#include "core/fleet/handoff.h"

namespace korvel::deviceapi {

// What a hand-off claim writes to the device's last_claim (the core's).
using claimRecord = core::HandoffClaimRecord;

}  // namespace korvel::deviceapi
