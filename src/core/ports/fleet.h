// The fleet and policy library as the org lifecycle below it reaches it:
// an org setting's default zone check, the tech_mintable list applied to
// the org's tags, and the org's convergence report for the overview, with
// that report's record. Core holds one, never null; InitFleet (core/fleet)
// installs the built one at start-up, before any task starts. Every method
// may be called from any task at the same time; the store::Tx passed in is
// the caller's thread's, inside the caller's org transaction.
//
// The default refuses every call, before anything is written, with
// "core: <name> isn't built in this build".
#pragma once

#include <cstdint>
#include <memory>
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

// One age bucket of an org's convergence report.
struct DriftBucket {
  std::string Age;
  int64_t Seen = 0;
  int64_t Converged = 0;
  int64_t Drifting = 0;
  int64_t Unknown = 0;
};

// An org's convergence report: its age buckets and straggling device ids.
struct DriftReport {
  std::vector<DriftBucket> Buckets;
  std::vector<std::string> Stragglers;  // device ids
};

namespace ports {

class Fleet {
 public:
  virtual ~Fleet() = default;

  // Checks a default_zone / default_nat_zone value (JSON text); the value
  // to store, possibly rewritten, or a refusal.
  virtual Result<std::string> CheckDefaultZone(const Context& ctx, store::Tx& tx,
                                               std::string_view value) const;
  // Applies a tech_mintable list (JSON text) to the org's tags at a time.
  virtual Status ApplyTechMintable(const Context& ctx, store::Tx& tx, std::string_view value,
                                   Time now) const;
  // The org's convergence report at a time, read without writing.
  virtual Result<DriftReport> Drift(const Context& ctx, store::Tx& tx, Time now) const;
};

// The default: nothing of the fleet built. One shared instance.
std::shared_ptr<const Fleet> NoFleet();

}  // namespace ports
}  // namespace korvel::core
