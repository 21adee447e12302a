// The registry's fixed errors, matched by identity with Is(). An error built
// on one reads as its text, a colon, a blank and the detail, and wraps it.
// Immutable after start-up, so safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::registry {

inline const Error kErrFork =
    NewError("registry: FORK: a conflicting head for a gseq already pinned");
inline const Error kErrBelowPin =
    NewError("registry: the chain's head is below the pinned checkpoint");
inline const Error kErrBrokenChain = NewError("registry: broken entry chain");
inline const Error kErrDelegation =
    NewError("registry: allocator delegation doesn't verify through the root");
inline const Error kErrProofIncomplete =
    NewError("registry: proof is missing a statement of the org it proves");

// "<sentinel>: <detail>", wrapping the sentinel.
inline Error fmtErr(const Error& sentinel, std::string_view detail) {
  return Error::Wrap(sentinel, detail);
}

// "<sentinel>: <cause>", keeping both matchable by identity.
inline Error wrapBoth(const Error& sentinel, const Error& cause) {
  return Error::Wrapped(sentinel.text() + ": " + cause.text(), Error::Join({sentinel, cause}));
}

}  // namespace korvel::registry
