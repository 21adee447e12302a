// The convergence report of an org: for every active machine and every
// tracked document kind, what the machine says it applied against what
// control last sent it, counted in bands of how recently the machine was
// seen, with the stragglers that keep checking in on old documents. The
// convergence job writes the drift rows (TrackDrift); the doctor and the
// org overview read the report without writing. Functions keep no state.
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
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/org/orgs.h"
#include "core/service/finding.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

struct AgeBucket {
  std::string seen;  // the band's label
  int64_t converged = 0;
  int64_t drifting = 0;
  int64_t unknown = 0;
  bool operator==(const AgeBucket&) const = default;
};
BOOST_DESCRIBE_STRUCT(AgeBucket, (), (seen, converged, drifting, unknown))

struct Straggler {
  std::string id;
  std::string kind;
  std::vector<std::string> docs;  // the drifting kinds, sorted
  Time since{};                   // the earliest offer among them
  Time last_seen{};
  bool operator==(const Straggler&) const = default;
};
BOOST_DESCRIBE_STRUCT(Straggler, (), (id, kind, docs, since, last_seen))

struct Convergence {
  std::vector<AgeBucket> buckets;     // always the six bands, in order
  std::vector<Straggler> stragglers;  // oldest offer first
  bool operator==(const Convergence&) const = default;
};
BOOST_DESCRIBE_STRUCT(Convergence, (), (buckets, stragglers))

// The band of a machine by the time since it was last seen: 0 "<15m",
// 1 "<2h", 2 "<24h", 3 "<7d", 4 ">=7d" (bounds half-open), 5 "never".
int ageBucket(std::optional<Time> last_seen, Time now);

// The report of the transaction's org at now; with write on it also keeps
// the drift rows (created on a first drift, kept while drifting, deleted
// once converged). "core: no current trust doc: ..." without a current
// trust document, "device <id>: have: ..." for a stored have that doesn't
// decode; any error leaves the report unusable.
Result<Convergence> driftReport(const Context& ctx, store::Tx& tx, Time now, bool write);

// driftReport with writing on, in one org transaction of its own at the
// service clock's now: a failed report writes nothing.
Result<Convergence> TrackDrift(Core& c, const Context& ctx, const OrgID& org);

// The "not_converging" problem naming the stragglers; none without one.
std::optional<Finding> StragglerFinding(const Convergence& r);

// "<label>: <n> converged, <n> drifting, <n> unknown" for each band with a
// count, joined by "; "; empty with no active machine.
std::string Summary(const Convergence& r);

}  // namespace korvel::core
