#pragma once
// The documents set-up of Core: fills the slots that earlier folders call
// into this library through (the render's policy inputs, the strict check
// of a rule's selector). A slot already set is kept, so a test or the
// control role can install its own first.

namespace korvel::core {

struct Core;

// Fills the empty slots this library serves. Call once, before any request
// task starts.
void InitDocs(Core& c);

}  // namespace korvel::core
