// The signed rings membership as this instance mirrors it: the one read of
// the newest mirrored row, shared by the release viewer and the rings sync.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/ports/jobs.h"

namespace korvel::store {
class Store;
}

namespace korvel::core {

// The newest mirrored row and its rings.json document (RingsMirror, the
// rings sync's answer: core/ports/jobs.h).
struct MirroredRingsRead {
  RingsMirror mirror;  // version 0: nothing mirrored yet
  std::string doc;
};

// Reads the newest mirrored membership in an instance transaction of its
// own. A floor-only row's expiry (the Unix epoch) reads as none.
Result<MirroredRingsRead> ReadRingsMirror(const Context& ctx, store::Store& st);

}  // namespace korvel::core
