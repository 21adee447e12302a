// The signed release ladder as control reads it: the newest stored ladder
// document, parsed with the release plane's own format checks, and the
// order of release versions as offers compare them (one leading "v"
// ignored). The ladder's lookups (Reached, BetaFor) are its own. Pure
// functions apart from CurrentLadder's read; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "releasemanifest/rings.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

using Ladder = releasemanifest::Ladder;
using LadderRelease = releasemanifest::LadderRelease;

// Whether version a sorts before b, one leading "v" removed from each; a
// version off the ladder pattern sorts first.
bool VersionLess(std::string_view a, std::string_view b);

// The newest stored ladder (highest version), parsed; none when there is
// none. A doc that fails the ladder's format checks is an error.
Result<std::optional<Ladder>> CurrentLadder(const Context& ctx, store::Tx& tx);

}  // namespace korvel::core
