// The job runner's rings fetch, bound to the release root.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "control/config.h"
#include "core/core.h"
#include "releasemanifest/rings.h"

namespace korvel::control {

// What one rings fetch brought: the verified trust file and the rings and
// ladder pairs as read (their signatures checked by the mirror's sync).
struct RingsLadder {
  releasemanifest::RingsFetched fetched;
};

using RingsFetch = std::function<Result<std::shared_ptr<const RingsLadder>>(const Context&)>;

// The release root's refusal unchanged; empty (no error) without a root
// key; otherwise the fetch of the signed rings and ladder from the store,
// verified against the key, each call limited to 30 seconds.
Result<RingsFetch> ringsFetch(const Config& cfg, const core::Core& c);

}  // namespace korvel::control
