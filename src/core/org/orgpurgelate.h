// The late purge of deleted orgs and the retention trim of every org. The
// org purge leaves behind what control's own login may not delete; the late
// purge removes it in three phases measured from the purge (at once, 12
// months and 6 years later), each recorded on the deletion row in the
// transaction of its deletes so that it never runs twice. The retention
// trim asks the database, org by org, to drop the security records past
// their windows. Both run only under the purge login korvel_purge, which
// control's process never holds, from the database tool. Functions keep no
// state; the orgs are visited one after another.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/timefmt.h"
#include "core/service/errors.h"

namespace korvel::store {
class Store;
}

namespace korvel::core {

// The login both operations insist on.
inline constexpr std::string_view kPurgeLogin = "korvel_purge";

// One phase done for one org. Fields in lexical order: the database tool
// prints them as declared.
struct LatePurge {
  std::map<std::string, int64_t> counts;  // rows per table and function, zeros included
  std::string org;
  std::string phase;
  bool operator==(const LatePurge&) const = default;
};
BOOST_DESCRIBE_STRUCT(LatePurge, (), (counts, org, phase))

// One org's trim (lexical order as above).
struct Retention {
  std::map<std::string, int64_t> counts;
  std::string org;
  bool operator==(const Retention&) const = default;
};
BOOST_DESCRIBE_STRUCT(Retention, (), (counts, org))

// A phase: its name, its wait after the purge, the tables whose rows of the
// org it deletes and the purge functions it calls with the org id, in order.
struct latePurgePhase {
  std::string_view name;
  Duration wait;
  std::vector<std::string_view> tables;
  std::vector<std::string_view> functions;
};
const std::array<latePurgePhase, 3>& latePurgePhases();

// Runs every phase that is due at `now` for every deleted org, in id order,
// answering each phase done. The first failing org ends the pass
// with "<org>: <cause>"; its transaction is rolled back, so none of its
// phases of this pass count. `purge` must be connected as korvel_purge.
Answered<std::vector<LatePurge>> PurgeLate(const Context& ctx, const store::Store& purge, Time now);

// Trims every org of the directory, answering each with a count above
// zero; a failure ends with "retention trim <org>: <cause>".
Answered<std::vector<Retention>> RetentionTrim(const Context& ctx, const store::Store& purge);

}  // namespace korvel::core
