// The job runner's ports: what the jobs reach outside the core service, each
// a pure interface with a named default that does what an instance without
// that part does. The runner holds each in a Port, never null: until the
// control role installs a real one, the default answers. An optional job's
// row is in the job table only while its port holds an installed part.
// Every port may be called from any of the runner's tasks at once.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/timefmt.h"

namespace korvel::store {
class Conn;
class Tx;
}  // namespace korvel::store
namespace korvel::github {
struct Issue;
}
namespace korvel::edge::placement {
class Releases;
}
namespace korvel::expiry {
struct CTEntry;
}
namespace korvel::releasemanifest {
struct RingsFetched;
}

namespace korvel::jobs {

using Props = std::map<std::string, std::string>;

// A port that is never null: it holds its default until a part is
// installed, and assigning null puts the default back.
template <class T>
class Port {
 public:
  explicit Port(std::shared_ptr<T> fallback) : fallback_(fallback), p_(std::move(fallback)) {}
  template <class U>
  Port& operator=(std::shared_ptr<U> p) {
    installed_ = p != nullptr;
    p_ = installed_ ? std::shared_ptr<T>(std::move(p)) : fallback_;
    return *this;
  }
  Port& operator=(std::nullptr_t) { return *this = std::shared_ptr<T>(); }
  T* operator->() const { return p_.get(); }
  T& operator*() const { return *p_; }
  const std::shared_ptr<T>& get() const { return p_; }
  // Whether a part was installed: for the job table and the verbs whose
  // refusal comes before anything else.
  bool installed() const { return installed_; }

 private:
  std::shared_ptr<T> fallback_;
  std::shared_ptr<T> p_;
  bool installed_ = false;
};

// Where alarms and their clears go (the alarm sink); org none for the
// instance's.
class Alerter {
 public:
  virtual ~Alerter() = default;
  virtual void Alert(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
                     std::string_view msg) = 0;
  virtual void Clear(const Context& ctx, const std::optional<OrgID>& org, std::string_view kind,
                     std::string_view msg) = 0;
};
// No sink: the alarm state still opens, audits and clears its alarms.
class NoAlerts final : public Alerter {
 public:
  void Alert(const Context&, const std::optional<OrgID>&, std::string_view,
             std::string_view) override {}
  void Clear(const Context&, const std::optional<OrgID>&, std::string_view,
             std::string_view) override {}
};

// Where the scheduler heartbeat goes.
class Heartbeater {
 public:
  virtual ~Heartbeater() = default;
  virtual void Beat(std::string_view name, const Props& props) = 0;
};
class NoHeartbeat final : public Heartbeater {
 public:
  void Beat(std::string_view, const Props&) override {}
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
// No edge release gate: nothing is pinned.
class NoEdgeRelease final : public ReleaseGate {
 public:
  ReleasePin Pin() const override { return {}; }
};

// The placement reconciler's release source when the instance has no edge
// release gate: no release-verified image, nothing to tick.
std::shared_ptr<edge::placement::Releases> NoEdgeReleases();

// The escrow vault's object names.
class EscrowVault {
 public:
  virtual ~EscrowVault() = default;
  virtual Result<std::vector<std::string>> List(const Context& ctx) const = 0;
};
class NoEscrowVault final : public EscrowVault {
 public:
  Result<std::vector<std::string>> List(const Context&) const override {
    return Fail("escrow: no escrow is configured");
  }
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
// No mirror: there is never anything to publish.
class NoMirror final : public Publisher {
 public:
  Result<MirrorResult> Publish(const Context&) override { return MirrorResult{}; }
};

// The vault the vault copy writes audit anchors and registry entries to;
// each write creates one object, an existing name is
// signer::kErrEscrowExists.
class Vault {
 public:
  virtual ~Vault() = default;
  virtual Status PutAudit(const Context& ctx, std::string_view name,
                          std::span<const uint8_t> body) = 0;
  virtual Status PutRegistry(const Context& ctx, std::string_view name,
                             std::span<const uint8_t> body) = 0;
};
// No vault: a write is refused, so that no copy is ever marked done.
class NoVault final : public Vault {
 public:
  Status PutAudit(const Context&, std::string_view, std::span<const uint8_t>) override {
    return Fail("vault-copy: no vault is configured");
  }
  Status PutRegistry(const Context&, std::string_view, std::span<const uint8_t>) override {
    return Fail("vault-copy: no vault is configured");
  }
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
class RolloutProgressSource {
 public:
  virtual ~RolloutProgressSource() = default;
  virtual Result<RolloutProgress> Progress(const Context& ctx, store::Tx& tx,
                                           std::string_view digest, Time now) const = 0;
};
// The rollout progress isn't built: core::NotBuilt("the rollout progress").
class UnbuiltRolloutProgress final : public RolloutProgressSource {
 public:
  Result<RolloutProgress> Progress(const Context&, store::Tx&, std::string_view,
                                   Time) const override;
};

// Fetches the release trust file (verified against the release root), then
// rings.json and ladder.json with their signature files; an error means no
// verified trust file was obtained.
class RingsFetch {
 public:
  virtual ~RingsFetch() = default;
  virtual Result<releasemanifest::RingsFetched> Fetch(const Context& ctx) = 0;
};
class NoRingsFetch final : public RingsFetch {
 public:
  Result<releasemanifest::RingsFetched> Fetch(const Context&) override;
};
// The refusal of every rings sync without a rings source.
extern const Error kErrNoRingsSource;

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
// No issue tracker: every call is refused (bug_github).
class NoBugIssues final : public BugIssues {
 public:
  Result<int64_t> Comment(const Context&, int, std::string_view) override;
  Result<int> FileIssue(const Context&, std::string_view, std::string_view,
                        const std::vector<std::string>&) override;
  Result<int> FindFiled(const Context&, std::string_view, Time) override;
  Result<github::Issue> Issue(const Context&, int) override;
};

// Scrubs the issue the tracker's App filed for a report; an issue already
// gone is success, one that isn't that filing a lasting refusal.
class BugRemover {
 public:
  virtual ~BugRemover() = default;
  virtual Status RemoveFiled(const Context& ctx, std::string_view report_id, int number) = 0;
};
class NoBugRemover final : public BugRemover {
 public:
  Status RemoveFiled(const Context&, std::string_view, int) override;
};

// Reads the end of the certificate an endpoint ("host:port") serves.
class TLSReader {
 public:
  virtual ~TLSReader() = default;
  virtual Result<Time> NotAfter(const Context& ctx, std::string_view endpoint) const = 0;
};
class NoTLSReader final : public TLSReader {
 public:
  Result<Time> NotAfter(const Context&, std::string_view) const override;
};
// The certificate-transparency log search: the entries for the domain and
// every name under it.
class CTSource {
 public:
  virtual ~CTSource() = default;
  virtual Result<std::vector<expiry::CTEntry>> Entries(const Context& ctx, std::string_view domain,
                                                       bool include_expired) const = 0;
};
class NoCTSource final : public CTSource {
 public:
  Result<std::vector<expiry::CTEntry>> Entries(const Context&, std::string_view,
                                               bool) const override;
};
// The end of the release trust file the edge release gate verified.
struct TrustEnd {
  Time at{};
  bool verified = false;  // false: none verified yet (at is zero)
};
class TrustFile {
 public:
  virtual ~TrustFile() = default;
  // None: the trust file isn't watched.
  virtual std::optional<TrustEnd> End() const = 0;
};
class UnwatchedTrust final : public TrustFile {
 public:
  std::optional<TrustEnd> End() const override { return std::nullopt; }
};

// The expiry and CT watch's settings, filled once at start-up. The default
// watches nothing but the registry's delegation.
struct ExpiryWatch {
  std::vector<std::string> TLSHosts;  // the endpoints whose served certificates are watched
  Port<const TLSReader> TLS{std::make_shared<NoTLSReader>()};
  Port<const CTSource> CT{std::make_shared<NoCTSource>()};  // no CT source: no CT watch
  std::string CTDomain;    // the zone suffix searched; empty: no CT watch
  Duration CTLookback{0};  // zero: 49 h
  Port<const TrustFile> Trust{std::make_shared<UnwatchedTrust>()};
};

// How the TLS renewal asks the issuer to reconcile one org.
struct TLSReconcile {
  std::string device;  // empty: every device of the org
  bool force = false;
  bool window = true;  // only certificates inside their renewal window
  std::string actor;
};
// The TLS issuer's per-org reconcile: the certificates that failed, name to
// reason.
class TLSRenewer {
 public:
  virtual ~TLSRenewer() = default;
  virtual Result<std::map<std::string, std::string>> Reconcile(const Context& ctx, const OrgID& org,
                                                               const TLSReconcile& how) const = 0;
};
// No TLS issuer: no org has a certificate to renew.
class NoTLSIssuer final : public TLSRenewer {
 public:
  Result<std::map<std::string, std::string>> Reconcile(const Context&, const OrgID&,
                                                       const TLSReconcile&) const override {
    return std::map<std::string, std::string>{};
  }
};

// The grants engine's refresh of one org's grants (daily, and the
// placement's re-sign after a federation lighthouse went live).
class GrantRefresher {
 public:
  virtual ~GrantRefresher() = default;
  virtual Status Refresh(const Context& ctx, const OrgID& org) const = 0;
};
// No grants engine: an org has no grants to refresh.
class NoGrants final : public GrantRefresher {
 public:
  Status Refresh(const Context&, const OrgID&) const override { return Ok(); }
};

// The bug watch's pass lock, for the tests that act while it is held:
// Taken right after the lock is taken (an error frees it and fails the
// pass), Freeing on the lock's connection right before it is freed.
class PassLockWatch {
 public:
  virtual ~PassLockWatch() = default;
  virtual Status Taken() = 0;
  virtual void Freeing(store::Conn& conn) = 0;
};

class NoPassLockWatch final : public PassLockWatch {
 public:
  Status Taken() override { return Ok(); }
  void Freeing(store::Conn&) override {}
};

}  // namespace korvel::jobs
