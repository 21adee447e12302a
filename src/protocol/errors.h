// The fixed errors shared across the wire protocol. Each is one value that
// callers compare by identity with Is(); details are added by wrapping, which
// keeps the identity. Immutable after start-up, so safe from any thread.
#pragma once

#include "base/error.h"

namespace korvel::protocol {

// Every strictness or form failure of JSON and envelopes wraps this one.
inline const Error kErrNotStrictJSON = NewError("protocol: not strict JSON");
// A signature, key or envelope that does not prove its sender.
inline const Error kErrUnauthenticated = NewError("unauthenticated");
// A key lookup that could not reach its store (a temporary outage).
inline const Error kErrUnavailable = NewError("unavailable");
// A purpose outside the closed set, or not the purpose the caller expects.
inline const Error kErrPurpose = NewError("protocol: purpose outside the closed set");
// A raw public key that does not fit its algorithm.
inline const Error kErrInvalidPublicKey = NewError("protocol: invalid public key");
// Every coded refusal of the protocol (ProtoError, answers.h) wraps this one.
inline const Error kErrProtocolRefused = NewError("protocol: refused");

}  // namespace korvel::protocol
