// The job runner: one per control instance, holding what the periodic jobs
// need (the core service and the ports of jobs/ports.h, each never null,
// the scheduler's settings) and the memory the jobs keep between passes. Every
// periodic job is a method; the job table (Jobs) names them. The scheduler
// loop (Loop) runs the table on the instance that holds the leader lock;
// the audit-lock watch, RunOnce and AuditLockReport work on every instance.
//
// Threads: Loop and WatchAuditLock each run on a task of their own, RunOnce
// and AuditLockReport on admin request tasks, and jobs may raise alarms
// from any of them; the alarm state and the audit-lock state each sit
// behind their own mutex, and sink calls and audit writes happen after it
// is released. The ports are installed once, before the scheduler starts;
// each job's memory sits behind the mutex named beside it.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "bugwatch/reader.h"
#include "core/ports/jobs.h"
#include "edge/placement/prober.h"
#include "edge/placement/reconciler.h"
#include "expiry/expiry.h"
#include "jobs/ports.h"
#include "jobs/zone.h"
#include "releasemanifest/rings.h"
#include "store/locks.h"

namespace korvel::core {
struct Core;
}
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
namespace korvel::store::db {
struct Device;
struct JobRun;
}  // namespace korvel::store::db

namespace korvel::jobs {

class Runner;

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
// The doctor's view of the audit-lock watch.
struct AuditLockPage {
  std::string org;
  Time opened_at{};
  std::string why;
  bool paged = false;
};
BOOST_DESCRIBE_STRUCT(AuditLockPage, (), (org, opened_at, why, paged))
struct AuditLockReport {
  std::map<std::string, store::LockCount> orgs;  // recent = the last 5 minutes
  int64_t other_idle_kills = 0;
  std::vector<AuditLockPage> open;  // by org id
  std::string rule;
};
BOOST_DESCRIBE_STRUCT(AuditLockReport, (), (orgs, other_idle_kills, open, rule))

// One judged document of one infrastructure machine, as the convergence
// job and the edge converge verb see it. Doc is empty for "RENDER-FAILED";
// Detail holds the judge's detail record, or the render error's text as a
// JSON string.
struct NodeVerdict {
  std::string device;
  std::string kind;
  std::string name;
  std::string doc;
  std::string state;
  std::optional<json::RawJson> detail;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"detail"};
  bool operator==(const NodeVerdict&) const = default;
};
BOOST_DESCRIBE_STRUCT(NodeVerdict, (), (device, kind, name, doc, state, detail))

// The marker of one job pass, carried in the context given to the job.
struct JobPass {
  std::string job;
  uint64_t n = 0;
};

// The due delay of a job after `failures` consecutive failed runs: the
// interval, or retry·2^(failures−1) when that is shorter and failures is 1
// to 5.
Duration DueDelay(Duration interval, int failures, Duration retry);

// The vault's object names: "anchor-<yyyymmdd>T<hh>-<id>.json" (UTC) and
// "entry-<gseq as 12 digits>.json".
std::string VaultAnchorName(int64_t id, Time ts);
std::string VaultEntryName(int64_t gseq);

// The zone of the bug watch's hour when its Loc is unset: America/New_York
// from the system's zone data, else a fixed "EST" 5 hours behind UTC.
std::shared_ptr<const Zone> DefaultWatchZone();

// Counts the bug watch's model calls against a daily cap, per date of the
// watch's zone, in the database (so every instance shares the cap). The
// case reader calls Take before each model call.
class BugWatchCounter final : public bugwatch::CallCounter {
 public:
  jobs::Runner* Runner = nullptr;
  int64_t Cap = 0;
  // bugwatch::ErrDailyCap when the day's calls are used up (or Cap < 1).
  Status Take(const Context& ctx) override;
};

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
Result<bool> hasLiveCert(const Context& ctx, store::Tx& tx, std::string_view device_id, Time at);

class Runner {
 public:
  explicit Runner(core::Core& core);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The environment of the jobs: the core service and the ports, each
  // never null (the defaults in jobs/ports.h answer for a part this
  // instance doesn't have).
  core::Core* const Core;  // not owned; outlives the runner's tasks
  Port<const jobs::Clock> Clock{std::make_shared<WallClock>()};
  Port<Alerter> Alerts{std::make_shared<NoAlerts>()};
  Port<Heartbeater> Heart{std::make_shared<NoHeartbeat>()};
  std::string LockURL;        // the leader lock's own connection
  std::string Build;          // "<version> (<revision>)"
  Duration LockGiveUp{0};     // zero: 10 minutes
  Duration LockLostGrace{0};  // zero: 30 seconds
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
  Port<edge::placement::Releases> EdgeReleases{std::make_shared<NoEdgeReleases>()};
  Port<const TLSRenewer> TLS{std::make_shared<NoTLSIssuer>()};

  // Test settings (control leaves them): a replacement job table, the
  // scheduler tick (10 s), the heartbeat period (5 min), the first retry
  // delay (60 s).
  std::vector<Job> jobs;
  Duration tick{0};
  Duration beatN{0};
  Duration retry{0};

  // The job table, fresh on every call: 24 fixed rows, then the optional
  // rows whose integration is set.
  std::vector<Job> Jobs();
  // Runs the named row (of the replacement table when set) once through
  // record, whatever the leadership; "jobs: no job %q" when none is named so.
  Status RunOnce(const Context& ctx, std::string_view name);
  // The scheduler: elects, runs due jobs, beats; Ok when ctx ends, the
  // give-up error when the lock connection stayed down for LockGiveUp.
  Status Loop(const Context& ctx);
  // The table in pass order: "stuck-detect" rows last.
  std::vector<Job> schedule();

  // Runs one job once inside its alarm pass and records it in job_runs
  // (write failures ignored); gives the job's error.
  Status record(const Context& ctx, std::string_view name,
                const std::function<Status(const Context&)>& run);
  Time now() const;
  // Every org id of the directory, by handle then id.
  Result<std::vector<std::string>> orgs(const Context& ctx);
  // fn in each org's read-write transaction; the first failure as "org %s: %w".
  Status eachOrg(const Context& ctx, const std::function<Status(store::Tx&)>& fn);
  // fn per org without a transaction; failures logged and joined.
  Status eachOrgPass(std::string_view job, const std::vector<std::string>& orgs,
                     const std::function<Status(const std::string&)>& fn);

  // The alarm state.
  void alertAs(const Context& ctx, std::string_view org, std::string_view kind,
               std::string_view subject, std::string_view msg);
  void alert(const Context& ctx, std::string_view org, std::string_view kind,
             std::string_view msg) {
    alertAs(ctx, org, kind, "", msg);
  }
  void holdAlarms(const Context& ctx, std::string_view org, std::string_view subject);
  std::pair<Context, JobPass> startPass(const Context& ctx, std::string_view job);
  void endPass(const Context& ctx, std::string_view job, uint64_t n, bool clean);
  void auditAlarm(const Context& ctx, std::string_view org, std::string_view kind,
                  const std::string& detail_json);
  // The number of open alarms (for the doctor and the tests).
  size_t openAlarms();

  // The audit-lock watch.
  void WatchAuditLock(const Context& ctx);
  void AuditLockPass(const Context& ctx);
  jobs::AuditLockReport AuditLockReport();

  // Stuck detection and the heartbeat.
  Status StuckDetect(const Context& ctx);
  Props beatProps(const Context& ctx);

  // The escrow check and the registry mirror.
  Status EscrowCheck(const Context& ctx);
  Status RegistryMirror(const Context& ctx);

  // The vault copy.
  struct Mark {
    int64_t anchor_id = 0;
    int64_t gseq = -1;
    bool operator==(const Mark&) const = default;
  };
  Status VaultCopyJob(const Context& ctx);
  Result<Mark> vaultMark(const Context& ctx);
  Status writeVaultMark(const Context& ctx, const Mark& m);
  Status copyAnchors(const Context& ctx, int64_t* anchor_id);
  Status copyRegistry(const Context& ctx, int64_t* gseq);

  // The small periodic jobs.
  Status GrantRefresh(const Context& ctx);
  Status RegistrySync(const Context& ctx);
  Status TechExpire(const Context& ctx);
  Status TLSRenew(const Context& ctx);
  Status RelayNeed(const Context& ctx);
  Status Wedge(const Context& ctx);
  Status OrgPurge(const Context& ctx);
  Status PendingSweep(const Context& ctx);
  Status HandleRelease(const Context& ctx);
  // The org upkeep jobs.
  Status Dormancy(const Context& ctx);
  Status LedgerCompact(const Context& ctx);
  Status HomeReask(const Context& ctx);
  Status APIKeyExpiry(const Context& ctx);
  Status OutsideLocalOff(const Context& ctx);
  Status AuditAnchor(const Context& ctx);
  // Edge placement: the job and the admin verbs' reconcile, replace and
  // restart, one at a time under placementMu, each on a fresh reconciler
  // that shares rolloutEv; Placement builds one for a caller of its own
  // (not serialised).
  Status EdgePlacement(const Context& ctx);
  core::Answered<std::optional<edge::placement::Report>> ReconcilePlacement(const Context& ctx);
  Result<edge::placement::ReplaceResult> ReplacePlacement(const Context& ctx,
                                                          const edge::placement::ReplaceReq& req);
  Result<edge::placement::RestartResult> RestartPlacement(const Context& ctx,
                                                          const edge::placement::RestartReq& req);
  edge::placement::Reconciler Placement();
  Mutex placementMu;
  // Only the reconcilers read and write it, each under placementMu but the
  // one Placement gives out.
  edge::placement::RolloutEvents rolloutEv;
  // The outside probe: does nothing while Core's EdgeProbe switch is off;
  // the first pass makes the one prober, which keeps its credentials and
  // silent-pass count for the life of the process.
  Status EdgeProbe(const Context& ctx);
  std::once_flag proberOnce;
  std::unique_ptr<edge::placement::Prober> prober;
  // The device reaper: the job plans and applies each live org; Plan stores
  // a fresh plan (one org transaction); Apply carries out a stored one (one
  // more), kErrReaperPaused for a paused plan without force.
  Status ReapAll(const Context& ctx);
  Result<core::ReapPlan> Plan(const Context& ctx, std::string_view org);
  Result<core::ReapPlan> Apply(const Context& ctx, std::string_view org, std::string_view run_id,
                               bool force);
  // The finding jobs.
  Status CertWatch(const Context& ctx);
  Status NATCapacity(const Context& ctx);
  // Bug filing and the edit check of filed issues.
  struct BugRow;
  Status BugFiling(const Context& ctx);
  Status BugEditCheck(const Context& ctx);
  Status settleWithdrawnBugs(const Context& ctx, const std::string& org);
  Status fileOrgBugs(const Context& ctx, const std::string& org);
  Status fileBug(const Context& ctx, const std::string& org, const BugRow& row);
  Status bugFilingFailed(const Context& ctx, const std::string& org, const std::string& id,
                         int32_t n, bool filing_call, const Error& err);
  Status bugXorgCounts(const Context& ctx, const std::vector<std::string>& ids);
  // Bug removal. bugPaged holds the reports whose removal failure was paged
  // in this process; never emptied, so each pages once.
  Status BugRemoval(const Context& ctx);
  Status removeBug(const Context& ctx, const std::string& org,
                   const store::db::ListBugsToRemoveRow& row);
  void bugRemovalPage(const Context& ctx, const std::string& org, const std::string& id,
                      const Error& err);
  Mutex bugMu;
  std::set<std::string> bugPaged GUARDED_BY(bugMu);
  // The event roll-up and its three per-org checks, run inside its org
  // transaction. rollupMu is held for the whole run: RunOnce may run the job
  // beside the loop, and the three fields below are its memory.
  Status EventRollup(const Context& ctx);
  Status identityAnomaly(const Context& ctx, store::Tx& tx, int64_t replay_line,
                         int64_t checkin_line, Time window_start, Time now) REQUIRES(rollupMu);
  Status grantMembersUnshared(const Context& ctx, store::Tx& tx, Time now);
  Status lighthouseHeld(const Context& ctx, store::Tx& tx, Time now) REQUIRES(rollupMu);
  Mutex rollupMu;
  Time rollupMark GUARDED_BY(rollupMu){};  // the last run every org passed; zero: none
  std::set<std::string> identityPaged GUARDED_BY(rollupMu);  // "<org>/<device>/<hour>"
  // "<org>/<device>" -> the hold time paged
  std::map<std::string, Time> heldPaged GUARDED_BY(rollupMu);
  // Convergence judgement. The job judges every live org with alarms;
  // ConvergeOrgNow judges one without, serialised per org (the org's mutex,
  // then convMu) and reused for 30 s; the job never reads that cache.
  // A judgement gives its verdicts even when it fails (a refused render
  // still lists the machines it refused).
  struct Judgement {
    std::vector<NodeVerdict> out;
    Status err;
  };
  Status Convergence(const Context& ctx);
  Judgement ConvergeOrg(const Context& ctx, std::string_view org, bool alarms);
  Judgement ConvergeOrgNow(const Context& ctx, std::string_view org);
  std::shared_ptr<Mutex> convergeLock(const std::string& org) EXCLUDES(convMu);
  // "render-failed" at most once an hour per org and message; renderClear
  // forgets the org's pages so that the next failure pages at once.
  void renderAlarm(const Context& ctx, const std::string& org, const std::string& msg)
      EXCLUDES(renderMu);
  void renderClear(const std::string& org) EXCLUDES(renderMu);
  struct ConvergeReport {
    Time at{};
    std::vector<NodeVerdict> out;
  };
  Mutex renderMu;
  std::map<std::string, Time> renderPaged GUARDED_BY(renderMu);  // "<org>\0<message>" -> last paged
  Mutex convMu ACQUIRED_AFTER(renderMu);
  std::map<std::string, std::shared_ptr<Mutex>> convOrg GUARDED_BY(convMu);
  std::map<std::string, ConvergeReport> convLast GUARDED_BY(convMu);
  // The bug watch: the job runs the day's pass once it is due, then the
  // needs-person alarm; BugWatchNow runs a pass at once (counts are filled
  // also on error). One pass at a time across instances: a session lock on
  // a connection taken out of the pool, whose closing drops the lock.
  struct WatchDay {
    Time now{};
    Time pass{};                   // today's pass time
    std::chrono::local_days date;  // today in the watch's zone
  };
  Status BugWatchJob(const Context& ctx);
  Status BugWatchNow(const Context& ctx, core::BugWatchCounts& counts);
  WatchDay bugWatchDayStart();
  Status bugWatchPass(const Context& ctx);
  // The release function, empty when another session holds the lock.
  Result<std::function<void()>> bugWatchLock(const Context& ctx);
  void bugWatchUnlock(store::Conn& conn, bool report);
  Status bugWatchRun(const Context& ctx, Time pass, bugwatch::PassResult& total);
  Status bugPersonBacklog(const Context& ctx);
  std::function<Status()> bugWatchLockHook;              // right after the lock is taken
  std::function<void(store::Conn&)> bugWatchUnlockHook;  // right before it is freed
  // The expiry watch and the CT watch. ctPaged (under ctMu) is when the CT
  // source alarm was last sent; zero: not since the last good run.
  Status ExpiryWatchJob(const Context& ctx);
  Status CTWatchJob(const Context& ctx);
  struct CTRead {
    Time at{};          // zero: no run row yet
    bool real = false;  // a successful run's end, not the first try
  };
  Result<CTRead> ctLastRead(const Context& ctx);
  Status ctWatch(const Context& ctx, const ExpiryWatch& w,
                 const std::vector<expiry::CTEntry>& entries, Duration window, Time now);
  void ctSourcePage(const Context& ctx, Time now, const CTRead& last, const Error& source);
  Mutex ctMu;
  Time ctPaged GUARDED_BY(ctMu){};
  // The release rings and ladder sync. ringsMu is held for a whole sync
  // (the job's and the verb's), fetch included, and guards ringsPaged and
  // ladderStalePaged.
  struct RingsSynced {
    core::RingsMirror mirror;
    Status err;
  };
  struct LadderSynced {
    LadderMirror mirror;
    Status err;
  };
  Status RingsSync(const Context& ctx);
  RingsSynced SyncRingsNow(const Context& ctx);
  RingsSynced syncRings(const Context& ctx) EXCLUDES(ringsMu);
  RingsSynced ringsPass(const Context& ctx, const std::string& stored,
                        const releasemanifest::RingsFetched& f,
                        const std::function<RingsSynced(const Error&)>& refuse,
                        const core::RingsMirror& was) REQUIRES(ringsMu);
  LadderSynced syncLadder(const Context& ctx, const releasemanifest::RingsFetched& f)
      REQUIRES(ringsMu);
  LadderSynced syncLadderDoc(const Context& ctx, const releasemanifest::RingsFetched& f)
      REQUIRES(ringsMu);
  Result<int64_t> writeLadder(const Context& ctx, const releasemanifest::RingsFetched& f,
                              const releasemanifest::Ladder& l, const LadderMirror& m);
  Status reconcileOverrides(const Context& ctx, const releasemanifest::Ladder& l);
  void ladderStale(const Context& ctx, LadderMirror& m) REQUIRES(ringsMu);
  void ringsAlarm(const Context& ctx, const std::string& text, std::string_view kind)
      REQUIRES(ringsMu);
  Mutex ringsMu;
  std::map<std::string, Time> ringsPaged GUARDED_BY(ringsMu);  // alarm text -> last paged
  Time ladderStalePaged GUARDED_BY(ringsMu){};

  // orgs less those whose status reads exactly "deleted".
  Result<std::vector<std::string>> liveOrgs(const Context& ctx);
  // The last wedge text raised, by "<org>/<kind>"; absent until the first pass.
  Mutex wedgeMu;
  std::optional<std::map<std::string, std::string>> wedgeSent GUARDED_BY(wedgeMu);

 private:
  struct Alarms;
  struct LockPages;
  std::unique_ptr<Alarms> alarms_;
  std::unique_ptr<LockPages> locks_;
};

}  // namespace korvel::jobs
