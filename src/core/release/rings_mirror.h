// The signed rings membership as this instance mirrors it: the one read of
// the newest mirrored row, shared by the release viewer and the rings sync.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace korvel::store {
class Store;
}

namespace korvel::core {

// The signed rings membership as mirrored; the ladder part as the rings sync fills it.
struct RingsMirror {
  int64_t version = 0;
  std::optional<Time> expires_at;
  std::vector<std::string> canary_orgs;
  std::vector<std::string> canary_kids;
  bool changed = false;
  std::optional<json::RawJson> ladder;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"expires_at", "ladder"};
};
BOOST_DESCRIBE_STRUCT(RingsMirror, (),
                      (version, expires_at, canary_orgs, canary_kids, changed, ladder))

// The newest mirrored row and its rings.json document.
struct MirroredRingsRead {
  RingsMirror mirror;  // version 0: nothing mirrored yet
  std::string doc;
};

// Reads the newest mirrored membership in an instance transaction of its
// own. A floor-only row's expiry (the Unix epoch) reads as none.
Result<MirroredRingsRead> ReadRingsMirror(const Context& ctx, store::Store& st);

}  // namespace korvel::core
