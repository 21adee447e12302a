// The job runner: one per control instance, holding what the periodic jobs
// need (the core service, the alarm sink, the optional integrations, the
// scheduler's settings) and the memory the jobs keep between passes. Every
// periodic job is a method; the job table (Jobs) names them. The scheduler
// loop (Loop) runs the table on the instance that holds the leader lock;
// the audit-lock watch, RunOnce and AuditLockReport work on every instance.
//
// Threads: Loop and WatchAuditLock each run on a task of their own, RunOnce
// and AuditLockReport on admin request tasks, and jobs may raise alarms
// from any of them; the alarm state and the audit-lock state each sit
// behind their own mutex, and sink calls and audit writes happen after it
// is released. The public fields are set once, before the runner is shared.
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
#include "base/timefmt.h"
#include "bugwatch/reader.h"
#include "core/ports/jobs.h"
#include "edge/placement/prober.h"
#include "edge/placement/reconciler.h"
#include "expiry/expiry.h"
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
using Props = std::map<std::string, std::string>;

// One row of the job table.
struct Job {
  std::string Name;  // unique in the table; the key of its job_runs row
  Duration Interval{0};
  std::function<Status(const Context&)> Run;
};

// Where alarms go (the alarm sink). A value that is also a Clearer gets the
// clears.
class Alerter {
 public:
  virtual ~Alerter() = default;
  virtual void Alert(const Context& ctx, std::string_view org, std::string_view kind,
                     std::string_view msg) = 0;
};
class Clearer {
 public:
  virtual ~Clearer() = default;
  virtual void Clear(const Context& ctx, std::string_view org, std::string_view kind,
                     std::string_view msg) = 0;
};
// Where the scheduler heartbeat goes.
class Heartbeater {
 public:
  virtual ~Heartbeater() = default;
  virtual void Beat(std::string_view name, const Props& props) = 0;
};

// Lists the names of the escrow vault's objects.
using EscrowLister = std::function<Result<std::vector<std::string>>(const Context&)>;
// Creates one object; an existing name is signer::kErrEscrowExists.
using VaultWriter =
    std::function<Status(const Context&, std::string_view name, std::span<const uint8_t> body)>;
// Where the vault copy writes audit anchors and registry entries.
struct VaultCopy {
  VaultWriter Audit;
  VaultWriter Registry;
};

// What one publication of the registry's static mirror did.
struct MirrorHead {
  int64_t GSeq = 0;
  std::string Hash;
};
struct MirrorResult {
  MirrorHead Head;
  int64_t Written = 0;  // files written; 0 when the mirror was up to date
};
// The registry's static mirror publisher.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual Result<MirrorResult> Publish(const Context& ctx) = 0;
};

// The edge release pinned by the edge release gate; Version empty when none.
struct ReleasePin {
  std::string Version;
  int64_t MinCounter = 0;
};
class ReleaseGate {
 public:
  virtual ~ReleaseGate() = default;
  virtual ReleasePin Pin() const = 0;
};

// A running rollout's progress, for the heartbeat.
struct RolloutProgress {
  int64_t Done = 0;
  int64_t Total = 0;
  int64_t InFlight = 0;
  Duration Oldest{0};
};
// Computes the progress of the running rollout of that digest as of now, in
// a read-only instance transaction.
using RolloutProgressFunc = std::function<Result<RolloutProgress>(
    const Context&, store::Tx&, std::string_view digest, Time now)>;

// The integrations of the optional jobs: each decides whether its row is in
// the table.
// Fetches the release trust file (verified against the release root), then
// rings.json and ladder.json with their signature files; an error means no
// verified trust file was obtained.
class RingsFetch {
 public:
  virtual ~RingsFetch() = default;
  virtual Result<releasemanifest::RingsFetched> Fetch(const Context& ctx) = 0;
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
// The issue tracker of the bug filing jobs. Errors are the tracker client's
// (its RateLimitError, APIError and Retryable tell them apart).
class BugIssues {
 public:
  virtual ~BugIssues() = default;
  // The new comment's id.
  virtual Result<int64_t> Comment(const Context& ctx, int number, std::string_view body) = 0;
  // The new issue's number.
  virtual Result<int> FileIssue(const Context& ctx, std::string_view title, std::string_view body,
                                const std::vector<std::string>& labels) = 0;
  // The issue the tracker's App filed for the report since `since`; 0: none.
  virtual Result<int> FindFiled(const Context& ctx, std::string_view report_id, Time since) = 0;
  virtual Result<github::Issue> Issue(const Context& ctx, int number) = 0;
};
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
// Scrubs the issue the tracker's App filed for a report; an issue already
// gone is success, one that isn't that filing a lasting refusal.
class BugRemover {
 public:
  virtual ~BugRemover() = default;
  virtual Status RemoveFiled(const Context& ctx, std::string_view report_id, int number) = 0;
};
// Reads the end of the certificate an endpoint ("host:port") serves.
class TLSReader {
 public:
  virtual ~TLSReader() = default;
  virtual Result<Time> NotAfter(const Context& ctx, std::string_view endpoint) const = 0;
};
// The certificate-transparency log search: the entries for the domain and
// every name under it.
class CTSource {
 public:
  virtual ~CTSource() = default;
  virtual Result<std::vector<expiry::CTEntry>> Entries(const Context& ctx, std::string_view domain,
                                                       bool include_expired) const = 0;
};
// The expiry checks' own dialer and search client behind those interfaces.
class DialedTLS final : public TLSReader {
 public:
  explicit DialedTLS(expiry::TLSDialer d) : d_(std::move(d)) {}
  Result<Time> NotAfter(const Context& ctx, std::string_view endpoint) const override {
    return d_.NotAfter(ctx, endpoint);
  }

 private:
  expiry::TLSDialer d_;
};
class SearchedCT final : public CTSource {
 public:
  explicit SearchedCT(expiry::CTSearch s) : s_(std::move(s)) {}
  Result<std::vector<expiry::CTEntry>> Entries(const Context& ctx, std::string_view domain,
                                               bool include_expired) const override {
    return s_.Entries(ctx, domain, include_expired);
  }

 private:
  expiry::CTSearch s_;
};
// The expiry and CT watch's settings, filled once at start-up.
struct ExpiryWatch {
  std::vector<std::string> TLSHosts;     // the endpoints whose served certificates are watched
  std::shared_ptr<const TLSReader> TLS;  // absent: no endpoint is checked
  std::shared_ptr<CTSource> CT;          // absent: no CT source
  std::string CTDomain;                  // the zone suffix searched; empty: no CT watch
  Duration CTLookback{0};                // zero: 49 h
  // The end of the release trust file the edge release gate verified, and
  // whether one was; empty: the trust file isn't watched.
  std::function<std::pair<Time, bool>()> Trust;
};

// How the TLS renewal asks the issuer to reconcile one org.
struct TLSReconcile {
  std::string device;  // empty: every device of the org
  bool force = false;
  bool window = true;  // only certificates inside their renewal window
  std::string actor;
};
// The grants engine's daily refresh of one org's grants.
using GrantRefresher = std::function<Status(const Context&, std::string_view org)>;
// The TLS issuer's per-org reconcile: the certificates that failed, name to
// reason.
using TLSReconciler = std::function<Result<std::map<std::string, std::string>>(
    const Context&, std::string_view org, const TLSReconcile&)>;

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
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  core::Core* Core = nullptr;  // not owned; outlives the runner's tasks
  std::shared_ptr<Alerter> Alerts;
  std::function<Time()> Now;  // empty: the wall clock
  std::string LockURL;        // the leader lock's own connection
  std::shared_ptr<Heartbeater> Heart;
  std::string Build;          // "<version> (<revision>)"
  Duration LockGiveUp{0};     // zero: 10 minutes
  Duration LockLostGrace{0};  // zero: 30 seconds
  std::shared_ptr<const ReleaseGate> Release;
  EscrowLister Escrow;
  std::shared_ptr<Publisher> Mirror;
  std::optional<VaultCopy> Vault;
  std::shared_ptr<RingsFetch> Rings;
  std::shared_ptr<BugIssues> Bugs;
  std::shared_ptr<jobs::BugWatch> BugWatch;
  std::shared_ptr<BugRemover> Remover;
  std::shared_ptr<const ExpiryWatch> Expiry;
  // Subsystem 25's rollout progress; empty: the heartbeat logs that it
  // isn't built and leaves the progress out.
  RolloutProgressFunc RolloutProgressOf;
  GrantRefresher Grants;  // empty: no grants engine
  // The edge release gate as the placement reconciler sees it; absent: no
  // release-verified image for new placements.
  std::shared_ptr<edge::placement::Releases> EdgeReleases;
  TLSReconciler TLS;  // empty: no TLS issuer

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
  std::mutex placementMu;
  edge::placement::RolloutEvents rolloutEv;  // only the reconcilers read and write it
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
  std::mutex bugMu;
  std::set<std::string> bugPaged;
  // The event roll-up and its three per-org checks, run inside its org
  // transaction. rollupMu is held for the whole run: RunOnce may run the job
  // beside the loop, and the three fields below are its memory.
  Status EventRollup(const Context& ctx);
  Status identityAnomaly(const Context& ctx, store::Tx& tx, int64_t replay_line,
                         int64_t checkin_line, Time window_start, Time now);
  Status grantMembersUnshared(const Context& ctx, store::Tx& tx, Time now);
  Status lighthouseHeld(const Context& ctx, store::Tx& tx, Time now);
  std::mutex rollupMu;
  Time rollupMark{};                      // the last run every org passed; zero: none
  std::set<std::string> identityPaged;    // "<org>/<device>/<hour>"
  std::map<std::string, Time> heldPaged;  // "<org>/<device>" -> the hold time paged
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
  std::shared_ptr<std::mutex> convergeLock(const std::string& org);
  // "render-failed" at most once an hour per org and message; renderClear
  // forgets the org's pages so that the next failure pages at once.
  void renderAlarm(const Context& ctx, const std::string& org, const std::string& msg);
  void renderClear(const std::string& org);
  struct ConvergeReport {
    Time at{};
    std::vector<NodeVerdict> out;
  };
  std::mutex renderMu;
  std::map<std::string, Time> renderPaged;  // "<org>\0<message>" -> last paged
  std::mutex convMu;
  std::map<std::string, std::shared_ptr<std::mutex>> convOrg;
  std::map<std::string, ConvergeReport> convLast;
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
  std::mutex ctMu;
  Time ctPaged{};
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
  RingsSynced syncRings(const Context& ctx);
  RingsSynced ringsPass(const Context& ctx, const std::string& stored,
                        const releasemanifest::RingsFetched& f,
                        const std::function<RingsSynced(const Error&)>& refuse,
                        const core::RingsMirror& was);
  LadderSynced syncLadder(const Context& ctx, const releasemanifest::RingsFetched& f);
  LadderSynced syncLadderDoc(const Context& ctx, const releasemanifest::RingsFetched& f);
  Result<int64_t> writeLadder(const Context& ctx, const releasemanifest::RingsFetched& f,
                              const releasemanifest::Ladder& l, const LadderMirror& m);
  Status reconcileOverrides(const Context& ctx, const releasemanifest::Ladder& l);
  void ladderStale(const Context& ctx, LadderMirror& m);
  void ringsAlarm(const Context& ctx, const std::string& text, std::string_view kind);
  std::mutex ringsMu;
  std::map<std::string, Time> ringsPaged;  // alarm text -> last paged
  Time ladderStalePaged{};

  // orgs less those whose status reads exactly "deleted".
  Result<std::vector<std::string>> liveOrgs(const Context& ctx);
  // The last wedge text raised, by "<org>/<kind>"; absent until the first pass.
  std::mutex wedgeMu;
  std::optional<std::map<std::string, std::string>> wedgeSent;

 private:
  struct Alarms;
  struct LockPages;
  std::unique_ptr<Alarms> alarms_;
  std::unique_ptr<LockPages> locks_;
};

}  // namespace korvel::jobs
