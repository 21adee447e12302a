// The placement reconciler: one pass (Reconcile) makes edge_placements
// match the wanted set (a lighthouse of every active org on every
// lighthouse host, a federation lighthouse once the org holds a live
// grant, a relay on every relay host while the org's hosted_relay is on),
// re-places instances whose device is gone, re-mints ended codes, marks
// placements live, then runs the rollout pass and the alarm pass. Replace
// and Restart act on one hosted instance.
//
// Threads: a Reconciler is built per call by its caller (the job runner),
// which serialises passes, replaces and restarts with its placement lock;
// across processes only the database's unique keys and row locks do. No
// transaction spans a pass: each read and each change is its own short
// transaction. The alarms and the grants' re-sign hold their defaults
// until the caller installs its own; the other hooks may be empty.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/device_state.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/org_status.h"
#include "base/placement_kind.h"
#include "base/timefmt.h"
#include "core/netpolicy/egress_catalog.h"
#include "core/service/errors.h"
#include "edge/placement/alarms.h"
#include "edge/placement/rollout.h"
#include "store/db/edge.h"

namespace korvel::store {
class Tx;
}
namespace korvel::core {
struct Core;
}

namespace korvel::edge::placement {

// "placement: no release-verified edge image": the gate holds no image.
inline const Error kErrNoReleaseImage = NewError("placement: no release-verified edge image");
inline const Error kErrNoFreePort = NewError("placement: no free port");

inline constexpr std::string_view kActor = "system:control:placement";

// The edge release gate as the reconciler sees it.
class Releases {
 public:
  virtual ~Releases() = default;
  // The release-verified image new placements get; kErrNoReleaseImage when none.
  virtual Result<std::string> CurrentImage(const Context& ctx) = 0;
  // One pass of the gate, at the start of every reconciliation.
  virtual Status Tick(const Context& ctx) = 0;
};

// What follows a federation lighthouse going live: the org's grants are
// signed again. Called when a pass returns, once per org whose federation
// lighthouse it marked live, on the pass's task.
class GrantResign {
 public:
  virtual ~GrantResign() = default;
  virtual void FedLive(const Context& ctx, const OrgID& org) const = 0;
};

// The default: no grants engine here, so nothing to sign again.
class NoGrantResign final : public GrantResign {
 public:
  void FedLive(const Context&, const OrgID&) const override {}
};

// The outcome of one pass (the core's record).
using Report = core::PlacementReport;

// What has been reported for which rollout; kept by the caller across passes.
struct RolloutEvents {
  int64_t id = 0;
  Time progress{};
  std::optional<std::set<std::string>> slow;
};

// One edge host during a pass.
struct hostState {
  core::EdgeHost host;
  std::optional<DeviceStatus> status;  // the host device's status; none without a device row
  bool usable = false;
  int64_t count = 0;  // placements on the host, kept current through the pass
  std::vector<std::string> caps;
};

// One org during a pass.
struct orgState {
  std::string id;
  std::string handle;
  OrgStatus status{};  // kDeleted without an org row
  std::string profile;
  IPPrefix v6;
  std::optional<IPPrefix> v4;
  int64_t grants = 0;
  bool relay = false;
  double share = 1;
  bool badRelay = false;
  int64_t seen = 0;
  std::map<std::string, DeviceStatus> devices;  // every device's status by id, as read
};

using row = store::db::PlacementRow;
// org id "|" host device id "|" kind.
std::string keyOf(const row& r);

struct ReplaceReq {
  OrgID Org;
  NamedDevice Device;  // as the operator gave it
  std::string Kind;
  bool AckOnlyLive = false;
  std::string Ref, Actor;
};
struct RestartReq {
  OrgID Org;
  NamedDevice Device;  // as the operator gave it
  std::string Kind;
  bool AckOnlyLive = false;
  std::string Ref, Actor;
  bool OrgRole = false;
};
using core::ReplaceResult;
using core::RestartResult;

using hostIndex = std::map<std::string, hostState>;

class Reconciler {
 public:
  core::Core& Core;  // not owned; outlives the reconciler
  std::shared_ptr<const placement::Alarms> Alarms = std::make_shared<NoAlarms>();
  Clock Now;  // default: the system clock
  std::shared_ptr<const GrantResign> Grants = std::make_shared<NoGrantResign>();
  std::shared_ptr<placement::Releases> Releases;  // absent: no verified image
  RolloutEvents* Events = nullptr;                // absent: no rollout reports

  // One pass. A pass that fails in its reads, its release tick or its
  // removals answers no report; one that fails later answers the report
  // built so far beside its error (what it committed stays).
  core::Answered<std::optional<Report>> Reconcile(const Context& ctx);
  Result<ReplaceResult> Replace(const Context& ctx, const ReplaceReq& req);
  Result<RestartResult> Restart(const Context& ctx, const RestartReq& req);

  // --- the pass's steps (also used by the views) ---
  // The org of an alarm: none for an instance-wide one (and for a row's
  // org text not of the form, as the alarm state reads it).
  void hold(const Context& ctx, const std::optional<OrgID>& org, std::string_view subject);
  void alarm(const Context& ctx, Report& rep, const std::optional<OrgID>& org,
             std::string_view kind, std::string_view subject, std::string_view msg);
  Result<std::vector<hostState>> hosts(const Context& ctx);
  Result<hostIndex> hostsByID(const Context& ctx);
  Result<std::vector<orgState>> orgs(const Context& ctx);
  Result<std::vector<row>> placements(const Context& ctx);
  Result<std::string> currentImage(const Context& ctx);
  Result<std::string> place(const Context& ctx, const orgState& org, const hostState& host,
                            PlacementKind kind, std::string_view image);
  Status mint(const Context& ctx, const hostState& host, bool replace, const row& p);
  Result<bool> instanceGone(const Context& ctx, const row& p);
  Status remove(const Context& ctx, const row& p);
  Status markLive(const Context& ctx, const row& p);
  Status alarms(const Context& ctx, Report& rep, const hostIndex& hosts,
                const std::vector<orgState>& orgs);
  Status rollout(const Context& ctx, Report& rep, const std::vector<orgState>& orgs,
                 const hostIndex& hosts);
  bool restartInFlight(const hostIndex& hosts, const row& p) const;
  std::set<std::string> restartsInFlight(const std::vector<row>& ps, const hostIndex& hosts) const;
};

// Every placement the transaction sees, by id.
Result<std::vector<row>> loadPlacements(const Context& ctx, store::Tx& tx);

// The org's lighthouse share at a time: of its active endpoints, mobiles
// and gateways seen within 7200 s (the count), the fraction whose health
// says lighthouse_ok; 1 with none counted. Also every device's status.
struct share {
  int64_t seen = 0;
  double value = 1;
  std::map<std::string, DeviceStatus> statuses;
};
Result<share> lighthouseShare(const Context& ctx, store::Tx& tx, Time now);

// The lowest port of the host's range that no org holds, never 443 or
// 4500; kErrNoFreePort when none.
Result<int64_t> freePort(const Context& ctx, core::Core& c, const hostState& host);

// Inside the org transaction: revokes the placement's unused codes, inserts
// a fresh one bound to the host key and stores it on the placement, audited.
Status mintIn(const Context& ctx, store::Tx& tx, Time now, std::string_view host_kid, const row& p);

// True when another placement of p's org and kind serves: not restarting,
// enrolled, live, on a usable host that reports it running.
bool others(const std::vector<row>& ps, const hostIndex& hosts, const row& p);

// The stuck-restart message of p on its host at now; empty when none.
std::string restartStuck(const hostState& host, Time now, const row& p);

// The rollout record of a stored row.
Rollout rolloutOf(const store::db::RolloutRow& r);

// "sha256:" and 64 lower-case hex digits.
bool isImageDigest(std::string_view d);

// Whole seconds of d as a Go duration text ("3h5m0s").
std::string goSeconds(Duration d);

}  // namespace korvel::edge::placement
