// The jobs' environment and the jobs: every periodic job is a free function
// over one Env, which holds the core service, the ports of jobs/ports.h
// (each never null, given at construction), the raising side of the alarm
// state and the memory the jobs keep between passes. The job table and the
// scheduler that runs it are jobs::Runner (jobs/runner.h), which holds its
// Env.
//
// Threads: a job runs on the scheduler's task or, through RunOnce and the
// admin verbs, on an admin request's task, so two runs of one job may
// overlap; the jobs that keep memory take the mutex of their state record.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/converge_state.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "core/ports/jobs.h"
#include "jobs/ports.h"
#include "jobs/zone.h"

namespace korvel::core {
struct Core;
class DeviceRender;
}  // namespace korvel::core
namespace korvel::store {
class Tx;
class Store;
namespace db {
struct ListBugsToRemoveRow;
}
}  // namespace korvel::store
namespace korvel::github {
struct Issue;
}
namespace korvel::bugwatch {
class CaseReader;
class Issues;
class Drop;
struct PassResult;
}  // namespace korvel::bugwatch
namespace korvel::expiry {
struct CTEntry;
}
namespace korvel::releasemanifest {
struct Ladder;
struct RingsFetched;
}  // namespace korvel::releasemanifest
namespace korvel::store::db {
struct Device;
struct JobRun;
}  // namespace korvel::store::db

namespace korvel::jobs {

class AlarmState;
class Env;

// One row of the job table.
struct Job {
  std::string Name;  // unique in the table; the key of its job_runs row
  Duration Interval{0};
  std::function<Status(const Context&)> Run;
};

// The mirrored ladder after one sync (the ladder member of the rings sync's
// answer).
struct LadderMirror {
  int64_t version = 0;
  std::optional<Time> expires_at;
  int64_t releases = 0;
  int64_t floors_added = 0;
  bool changed = false;
  bool stale = false;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"expires_at", "stale"};
};
BOOST_DESCRIBE_STRUCT(LadderMirror, (),
                      (version, expires_at, releases, floors_added, changed, stale))
// The bug watch's parts, built by the control role: the case reader, the
// issue tracker's view of an issue, the case-file drop, and when the daily
// pass runs (Hour outside 0-23 counts as 6; Loc null: the default zone).
struct BugWatch {
  std::shared_ptr<const bugwatch::CaseReader> Reader;
  std::shared_ptr<bugwatch::Issues> Issues;
  std::shared_ptr<bugwatch::Drop> Drop;
  int Hour = 6;
  std::shared_ptr<const Zone> Loc;
  virtual ~BugWatch() = default;
};
// One judged document of one infrastructure machine (the core's record).
using core::NodeVerdict;

// The vault's object names: "anchor-<yyyymmdd>T<hh>-<id>.json" (UTC) and
// "entry-<gseq as 12 digits>.json".
std::string VaultAnchorName(int64_t id, Time ts);
std::string VaultEntryName(int64_t gseq);

// The zone of the bug watch's hour when its Loc is unset: America/New_York
// from the system's zone data, else a fixed "EST" 5 hours behind UTC.
std::shared_ptr<const Zone> DefaultWatchZone();

// Whether one of the names (a trailing dot dropped, lower-cased) is the CT
// domain, its wildcard, one of the zones or a name under one of them.
bool ctOurs(const std::vector<std::string>& names, std::string_view domain,
            const std::vector<std::string>& zones);
// Whether the CT watch's last run failed only on its source, within twice
// its interval: stuck detection leaves it to the source alarm.
bool ctSourceCovered(Time now, Duration interval, const store::db::JobRun& rec);

// The newest mirrored ladder (only version and expiry filled) and its
// document bytes, in an instance transaction; none: a zero mirror.
struct LadderRead {
  LadderMirror mirror;
  std::string doc;
};
Result<LadderRead> ReadLadderMirror(const Context& ctx, store::Store& st);

// What an unforced apply of a paused reap plan answers; the job ignores it.
extern const Error kErrReaperPaused;
// A device the reaper leaves to an Admin: anything but a device in the
// "default" zone with no profiles and no site, or such a device that the
// org's names point at.
Result<bool> configBearing(const Context& ctx, store::Tx& tx, const store::db::Device& d);
// Whether one of the device's certificates expires after at and isn't revoked.
Result<bool> hasLiveCert(const Context& ctx, store::Tx& tx, const DeviceID& device, Time at);

// The vault copy's mark: the last anchor and registry entry copied.
struct Mark {
  int64_t anchor_id = 0;
  int64_t gseq = -1;
  bool operator==(const Mark&) const = default;
};
// One report the bug filing files (bugfiling.cc).
struct BugRow;
// One org's convergence judgement: its verdicts even when it fails (a
// refused render still lists the machines it refused).
struct Judgement {
  std::vector<NodeVerdict> out;
  Status err;
};
// ConvergeOrgNow's cached judgement of one org.
struct ConvergeReport {
  Time at{};
  std::vector<NodeVerdict> out;
};
// The bug watch's day as of now.
struct WatchDay {
  Time now{};
  Time pass{};                   // today's pass time
  std::chrono::local_days date;  // today in the watch's zone
};
// The CT watch's last read, from its job_runs row.
struct CTRead {
  Time at{};          // zero: no run row yet
  bool real = false;  // a successful run's end, not the first try
};
// What a rings sync and its ladder part give.
struct RingsSynced {
  core::RingsMirror mirror;
  Status err;
};
struct LadderSynced {
  LadderMirror mirror;
  Status err;
};

// The render from the store, the convergence judgement's default.
std::shared_ptr<const core::DeviceRender> StoreRendered();

// What the jobs reach outside the core service, given to the Env once at
// construction: the clock, the build label and the ports, each holding its
// default until the control role installs a part.
struct Deps {
  korvel::Clock Clock;
  Port<Alerter> Alerts{std::make_shared<NoAlerts>()};
  Port<Heartbeater> Heart{std::make_shared<NoHeartbeat>()};
  std::string Build;  // "<version> (<revision>)"
  Port<const ReleaseGate> Release{std::make_shared<NoEdgeRelease>()};
  // The optional jobs' parts: each job's row is in the table once its part
  // is installed (ct-watch: a CT source and a CT domain in Expiry).
  Port<const EscrowVault> Escrow{std::make_shared<NoEscrowVault>()};
  Port<Publisher> Mirror{std::make_shared<NoMirror>()};
  Port<jobs::Vault> Vault{std::make_shared<NoVault>()};
  Port<RingsFetch> Rings{std::make_shared<NoRingsFetch>()};
  Port<BugIssues> Bugs{std::make_shared<NoBugIssues>()};
  Port<const jobs::BugWatch> BugWatch{std::make_shared<jobs::BugWatch>()};
  Port<BugRemover> Remover{std::make_shared<NoBugRemover>()};
  ExpiryWatch Expiry;
  Port<const RolloutProgressSource> RolloutProgressOf{std::make_shared<UnbuiltRolloutProgress>()};
  Port<const GrantRefresher> Grants{std::make_shared<NoGrants>()};
  // The edge release gate as the placement reconciler sees it.
  Port<edge::placement::Releases> EdgeReleases{NoEdgeReleases()};
  Port<const TLSRenewer> TLS{std::make_shared<NoTLSIssuer>()};
  // The render the convergence judgement holds each machine's reports
  // against; the default renders from the store (core/docs/store_render.h).
  Port<const core::DeviceRender> Render{StoreRendered()};
  // Told when the bug watch's pass lock is taken and freed.
  Port<PassLockWatch> PassLock{std::make_shared<NoPassLockWatch>()};
};

// Each job's memory between passes: a record of that job's own file, with
// the mutex that guards it (jobs/*_state.h).
struct PlacementState;
struct BugRemovalState;
struct RollupState;
struct ConvergenceState;
struct CTState;
struct RingsState;
struct WedgeState;

// The environment every job runs over. Built by the scheduler (jobs::Runner
// holds one), whose alarm state takes the alarms raised here.
class Env {
 public:
  Env(core::Core& core, Deps deps, AlarmState& alarms);
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // The core service (not owned; outlives the jobs) and the parts.
  core::Core& core() const { return core_; }
  const korvel::Clock& clock() const { return deps_.Clock; }
  const Port<Alerter>& alerts() const { return deps_.Alerts; }
  const Port<Heartbeater>& heart() const { return deps_.Heart; }
  const std::string& build() const { return deps_.Build; }
  const Port<const ReleaseGate>& release() const { return deps_.Release; }
  const Port<const EscrowVault>& escrow() const { return deps_.Escrow; }
  const Port<Publisher>& mirror() const { return deps_.Mirror; }
  const Port<jobs::Vault>& vault() const { return deps_.Vault; }
  const Port<RingsFetch>& rings() const { return deps_.Rings; }
  const Port<BugIssues>& bugs() const { return deps_.Bugs; }
  const Port<const jobs::BugWatch>& bugWatch() const { return deps_.BugWatch; }
  const Port<BugRemover>& remover() const { return deps_.Remover; }
  const ExpiryWatch& expiry() const { return deps_.Expiry; }
  const Port<const RolloutProgressSource>& rolloutProgress() const {
    return deps_.RolloutProgressOf;
  }
  const Port<const GrantRefresher>& grants() const { return deps_.Grants; }
  const Port<edge::placement::Releases>& edgeReleases() const { return deps_.EdgeReleases; }
  const Port<const TLSRenewer>& tls() const { return deps_.TLS; }
  const Port<const core::DeviceRender>& render() const { return deps_.Render; }
  const Port<PassLockWatch>& passLock() const { return deps_.PassLock; }

  // Every org id of the directory, by handle then id; a stored id not of
  // its form fails the listing.
  Result<std::vector<OrgID>> orgs(const Context& ctx);
  // fn in each org's read-write transaction, given that org; the first
  // failure as "org %s: %w".
  Status eachOrg(const Context& ctx, const std::function<Status(store::Tx&, const OrgID&)>& fn);
  // fn per org without a transaction; failures logged and joined.
  Status eachOrgPass(std::string_view job, const std::vector<OrgID>& orgs,
                     const std::function<Status(const OrgID&)>& fn);
  // Raises an alarm into the alarm state (sent when new and as an hourly
  // reminder, cleared by the raising job's next clean pass); holdAlarms
  // keeps the raising job's alarms of that org and subject open this pass.
  // Org none: the instance's alarm. A row's org text comes in through
  // OrgID::Parse: "" is none, and the store's ids are of their form.
  void alertAs(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
               std::string_view subject, std::string_view msg);
  void alert(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view msg) {
    alertAs(ctx, org, kind, "", msg);
  }
  void holdAlarms(const Context& ctx, const std::optional<OrgID>& org, std::string_view subject);

  // The jobs' memory, each record read only by its job's file.
  PlacementState& placementState() { return *placement_; }
  BugRemovalState& bugRemovalState() { return *bugRemoval_; }
  RollupState& rollupState() { return *rollup_; }
  ConvergenceState& convergenceState() { return *convergence_; }
  CTState& ctState() { return *ct_; }
  RingsState& ringsState() { return *rings_; }
  WedgeState& wedgeState() { return *wedge_; }

 private:
  core::Core& core_;
  const Deps deps_;
  AlarmState& alarms_;
  std::unique_ptr<PlacementState> placement_;
  std::unique_ptr<BugRemovalState> bugRemoval_;
  std::unique_ptr<RollupState> rollup_;
  std::unique_ptr<ConvergenceState> convergence_;
  std::unique_ptr<CTState> ct_;
  std::unique_ptr<RingsState> rings_;
  std::unique_ptr<WedgeState> wedge_;
};

// The jobs and their parts, each over the environment.
// Stuck detection over the scheduler's table, and the heartbeat's
// properties.
Status StuckDetect(Env& env, const Context& ctx, const std::vector<Job>& table);
Props beatProps(Env& env, const Context& ctx);
// The escrow check and the registry mirror.
Status EscrowCheck(Env& env, const Context& ctx);
Status RegistryMirror(Env& env, const Context& ctx);
// The vault copy.
Status VaultCopyJob(Env& env, const Context& ctx);
Result<Mark> vaultMark(Env& env, const Context& ctx);
Status writeVaultMark(Env& env, const Context& ctx, const Mark& m);
Status copyAnchors(Env& env, const Context& ctx, int64_t* anchor_id);
Status copyRegistry(Env& env, const Context& ctx, int64_t* gseq);
// The small periodic jobs.
Status GrantRefresh(Env& env, const Context& ctx);
Status RegistrySync(Env& env, const Context& ctx);
Status TechExpire(Env& env, const Context& ctx);
Status TLSRenew(Env& env, const Context& ctx);
Status RelayNeed(Env& env, const Context& ctx);
Status Wedge(Env& env, const Context& ctx);
Status OrgPurge(Env& env, const Context& ctx);
Status PendingSweep(Env& env, const Context& ctx);
Status HandleRelease(Env& env, const Context& ctx);
// The org upkeep jobs.
Status Dormancy(Env& env, const Context& ctx);
Status LedgerCompact(Env& env, const Context& ctx);
Status HomeReask(Env& env, const Context& ctx);
Status APIKeyExpiry(Env& env, const Context& ctx);
Status OutsideLocalOff(Env& env, const Context& ctx);
Status AuditAnchor(Env& env, const Context& ctx);
// Edge placement: the job, one pass at a time under the placement state's
// lock, as the admin verbs' steps (jobs/placement.h) are.
Status EdgePlacement(Env& env, const Context& ctx);
// The outside probe: does nothing while Core's EdgeProbe switch is off;
// the first pass makes the one prober, which keeps its credentials and
// silent-pass count for the life of the process.
Status EdgeProbe(Env& env, const Context& ctx);
// The device reaper: the job plans and applies each live org; Plan stores
// a fresh plan (one org transaction); Apply carries out a stored one (one
// more), kErrReaperPaused for a paused plan without force.
Status ReapAll(Env& env, const Context& ctx);
Result<core::ReapPlan> Plan(Env& env, const Context& ctx, const OrgID& org);
Result<core::ReapPlan> Apply(Env& env, const Context& ctx, const OrgID& org,
                             std::string_view run_id, bool force);
// The finding jobs.
Status CertWatch(Env& env, const Context& ctx);
Status NATCapacity(Env& env, const Context& ctx);
// Bug filing and the edit check of filed issues.
Status BugFiling(Env& env, const Context& ctx);
Status BugEditCheck(Env& env, const Context& ctx);
Status settleWithdrawnBugs(Env& env, const Context& ctx, const OrgID& org);
Status fileOrgBugs(Env& env, const Context& ctx, const OrgID& org);
Status fileBug(Env& env, const Context& ctx, const OrgID& org, const BugRow& row);
Status bugFilingFailed(Env& env, const Context& ctx, const OrgID& org, const std::string& id,
                       int32_t n, bool filing_call, const Error& err);
Status bugXorgCounts(Env& env, const Context& ctx, const std::vector<OrgID>& ids);
// Bug removal.
Status BugRemoval(Env& env, const Context& ctx);
Status removeBug(Env& env, const Context& ctx, const OrgID& org,
                 const store::db::ListBugsToRemoveRow& row);
void bugRemovalPage(Env& env, const Context& ctx, const OrgID& org, const std::string& id,
                    const Error& err);
// The event roll-up: its three per-org checks (jobs/rollup_state.h) run
// inside its org transaction, under its state's lock, as RunOnce may run
// the job beside the loop.
Status EventRollup(Env& env, const Context& ctx);
// Convergence judgement: the job judges every live org with alarms;
// ConvergeOrgNow judges one without, serialised per org (the org's mutex,
// then the cache's lock) and reused for 30 s; the job never reads that
// cache (jobs/convergence_state.h).
Status Convergence(Env& env, const Context& ctx);
Judgement ConvergeOrg(Env& env, const Context& ctx, const OrgID& org, bool alarms);
Judgement ConvergeOrgNow(Env& env, const Context& ctx, const OrgID& org);
// The bug watch: the job runs the day's pass once it is due, then the
// needs-person alarm; BugWatchNow runs a pass at once (counts are filled
// also on error), refused without a bug watch. One pass at a time across
// instances: a session lock on a connection taken out of the pool, whose
// closing drops the lock.
Status BugWatchJob(Env& env, const Context& ctx);
Status BugWatchNow(Env& env, const Context& ctx, core::BugWatchCounts& counts);
WatchDay bugWatchDayStart(Env& env);
Status bugWatchPass(Env& env, const Context& ctx);
// The release function, empty when another session holds the lock.
Result<std::function<void()>> bugWatchLock(Env& env, const Context& ctx);
void bugWatchUnlock(Env& env, store::Conn& conn, bool report);
Status bugWatchRun(Env& env, const Context& ctx, Time pass, bugwatch::PassResult& total);
Status bugPersonBacklog(Env& env, const Context& ctx);
// The expiry watch and the CT watch.
Status ExpiryWatchJob(Env& env, const Context& ctx);
Status CTWatchJob(Env& env, const Context& ctx);
Result<CTRead> ctLastRead(Env& env, const Context& ctx);
Status ctWatch(Env& env, const Context& ctx, const ExpiryWatch& w,
               const std::vector<expiry::CTEntry>& entries, Duration window, Time now);
void ctSourcePage(Env& env, const Context& ctx, Time now, const CTRead& last, const Error& source);
// The release rings and ladder sync, under its state's lock (the steps in
// jobs/rings_state.h); without a rings source
// SyncRingsNow refuses with kErrNoRingsSource and a zero mirror.
Status RingsSync(Env& env, const Context& ctx);
RingsSynced SyncRingsNow(Env& env, const Context& ctx);
Result<int64_t> writeLadder(Env& env, const Context& ctx, const releasemanifest::RingsFetched& f,
                            const releasemanifest::Ladder& l, const LadderMirror& m);
Status reconcileOverrides(Env& env, const Context& ctx, const releasemanifest::Ladder& l);
// orgs less those whose status reads exactly "deleted".
Result<std::vector<OrgID>> liveOrgs(Env& env, const Context& ctx);
}  // namespace korvel::jobs

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::jobs::LadderMirror);
KORVEL_JSON_EXTERN(Marshal, korvel::jobs::LadderMirror);
