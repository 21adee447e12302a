// The edge release gate: decides which edge image hosted lighthouses and
// relays may run. An image is current only as the digest of the newest
// "done" edge release mark; control-edge (the release pinned in control's
// configuration) is adopted or rolled out when it verifies and is newer
// than every earlier attempt, and an attempt is never retried by the gate.
// Tick is serialized per gate; CurrentImage, Start and TrustExpiry may be
// called from any thread. Across control instances every mark is written
// under the marks table's lock inside the transaction that checks the
// highest counter.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "edge/placement/reconciler.h"
#include "edge/placement/rollout.h"
#include "release/alarms.h"
#include "release/sitenode_gate.h"
#include "releasemanifest/manifest.h"

namespace korvel::store {
class Tx;
}

namespace korvel::release {

struct Pin {
  std::string Version;  // empty: none
  int64_t MinCounter = 0;
  std::string Image;
};

class Gate {
 public:
  explicit Gate(core::Core& core) : Core(core) {}

  core::Core& Core;
  struct Pin Pin;
  FetchFunc Fetch;  // "korvel-edge" releases; unset: "no release store configured"
  AlarmFunc Alert;  // unset: alarms are only remembered
  Clock Now;

  // The digest new placements get; ErrNoReleaseImage before any release
  // was adopted or rolled out completely.
  Result<std::string> CurrentImage(const Context& ctx);
  // One check of control-edge; refusals become alarms, store errors return.
  Status Tick(const Context& ctx);
  // A rollout on request (version empty: control-edge's; batch 0: 5).
  Result<edge::placement::Rollout> Start(const Context& ctx, std::string_view version,
                                         std::string_view image, int64_t batch,
                                         std::string_view actor);
  // The expires_at of the last trust file a check saw.
  std::optional<Time> TrustExpiry() const;

 private:
  struct checked {
    releasemanifest::Manifest manifest;
    bool rollback = false;
  };
  Result<checked> check(const Context& ctx, std::string_view version,
                        const std::vector<releasemanifest::Mark>& marks);
  Result<bool> adopt(const Context& ctx, const checked& ch);
  edge::placement::MarkStep markStep(const Context& ctx, const releasemanifest::Manifest& m,
                                     std::string actor, bool allow_equal);
  void alarm(const Context& ctx, std::string_view kind, std::string_view text);

  Mutex tickMu_;  // serialises Tick; guards nothing of its own
  mutable Mutex mu_;
  std::optional<Time> trustExpiry_ GUARDED_BY(mu_);
  AlarmMemory alarms_;
};

}  // namespace korvel::release
