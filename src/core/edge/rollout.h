// The start of an edge image rollout and the edge operator org. The rollout
// pass that moves placements is not part of this build; what is here opens
// the single running rollout, with the caller's mark step in the same
// transaction. Refusals are policy refusals (Refusef); database errors pass
// through unchanged.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// "placement: no release-verified edge image"
extern const Error ErrNoReleaseImage;

struct Rollout {
  int64_t ID = 0;
  std::string Digest;
  std::string State;
  int64_t Batch = 0;
  std::string StartedBy;
  std::string Detail;
  Time Started{};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kJsonKeys{
      {{"ID", "id"},
       {"Digest", "digest"},
       {"State", "state"},
       {"Batch", "batch"},
       {"StartedBy", "started_by"},
       {"Detail", "detail"},
       {"Started", "started"}}};
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"Detail"};
};
BOOST_DESCRIBE_STRUCT(Rollout, (), (ID, Digest, State, Batch, StartedBy, Detail, Started))

// Run inside the transaction that creates the rollout, with its id; its
// error undoes the creation.
using MarkStep = std::function<Status(const Context&, store::Tx&, int64_t rollout_id)>;

// Opens a rollout to digest (batch 0: 5) started by starter; the record
// (its Started left zero) and the audit line's error, if any.
Result<Rollout> StartRollout(Core& c, const Context& ctx, std::string_view digest, int64_t batch,
                             std::string_view starter, const MarkStep& mark);

// The edge operator org's id (Core::EdgeOrg is its handle).
Result<std::string> EdgeOrgID(Core& c, const Context& ctx);

}  // namespace korvel::core
