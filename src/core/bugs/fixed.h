// The operator's two acts on one bug report named by id alone, whatever org
// holds it: MarkBugFixed records the version a fix shipped in (stage "beta"
// or "released"), ReleaseBug sends a report the bug watch set aside for a
// person back to the watch, when a second reading can change why. Both
// write their audit line in the holding org. Each write is guarded by the
// state just read: a report changed in between is "changed meanwhile; try
// again" (kErrConflict). No state: safe from any request thread.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/bug_status.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace korvel::core {

struct Core;

struct BugFixed {
  std::string id;
  std::string status;  // "fixed_beta" or "fixed"
  std::string fixed_in;
  bool changed = false;
  bool operator==(const BugFixed&) const = default;
};
BOOST_DESCRIBE_STRUCT(BugFixed, (), (id, status, fixed_in, changed))

struct BugReleased {
  std::string id;
  std::string was;
  bool operator==(const BugReleased&) const = default;
};
BOOST_DESCRIBE_STRUCT(BugReleased, (), (id, was))

// A fix to record, as the operator sent it: the report's id, the version
// the fix shipped in and its stage ("beta" or "released"). Views, read
// during the call only.
struct BugFix {
  std::string_view id;
  std::string_view version;
  std::string_view stage;
};

// The form checks run first, in order (id, version, stage, a released
// version naming no pre-release), before anything is read.
Result<BugFixed> MarkBugFixed(Core& c, const Context& ctx, const BugFix& fix,
                              std::string_view actor);

Result<BugReleased> ReleaseBug(Core& c, const Context& ctx, std::string_view id,
                               std::string_view actor);

// Nothing when the report may go back to the watch, else the refusal.
Status bugReleaseRefusal(std::string_view id, BugStatus status, BugWatchState watch_state,
                         const std::optional<std::string>& reason,
                         const std::optional<std::string>& last_error, bool needs_person);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::BugFixed);
KORVEL_JSON_EXTERN(Marshal, korvel::core::BugReleased);
