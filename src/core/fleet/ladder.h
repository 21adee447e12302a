// The signed release ladder as control reads it: the newest stored ladder
// document, the release a ring reached by a time, and the order of release
// versions. Pure functions apart from CurrentLadder's read; safe from any
// thread.
#pragma once

#include <boost/describe.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct LadderRelease {
  std::string component;
  std::string version;
  std::string manifest_url;
  bool security = false;
  std::map<std::string, Time> rings;  // canary, early, main, late -> date
};
BOOST_DESCRIBE_STRUCT(LadderRelease, (), (component, version, manifest_url, security, rings))

struct Ladder {
  std::vector<LadderRelease> releases;
};
BOOST_DESCRIBE_STRUCT(Ladder, (), (releases))

// True when a sorts before b by their numeric parts (missing parts are 0).
bool VersionLess(std::string_view a, std::string_view b);

// Among the component's releases whose date for the ring exists and is not
// after t, the highest version; the first listed among equal versions.
std::optional<LadderRelease> Reached(const Ladder& l, std::string_view component,
                                     std::string_view ring, Time t);

// The newest stored ladder (highest version), parsed; none when there is none.
Result<std::optional<Ladder>> CurrentLadder(const Context& ctx, store::Tx& tx);

}  // namespace korvel::core
