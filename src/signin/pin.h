// The sign-in layer's PIN hook: how an authenticator that keeps its
// passkeys in this computer's TPM asks the person for the passkey's PIN.
// The client installs its terminal prompt here; tests give their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace korvel::signin {

// Asks for a PIN: new_pin when the passkey is being made and its PIN set
// (the prompt asks twice and compares), tries_left the wrong PINs the TPM
// still takes before it locks the passkeys for a while, wrong when the last
// PIN given was wrong, label what the PIN is for (may be empty). Gives the
// PIN as typed, or an error (kErrPromptCancelled when the person gives up),
// which the authenticator passes on unchanged.
using PINPrompt = std::function<Result<std::string>(bool new_pin, uint32_t tries_left, bool wrong,
                                                    const std::string& label)>;

}  // namespace korvel::signin
