// The admin API server: one per control process, made at start from its
// dependencies and kept for the process's life. What it was built from is
// only read afterwards; the verb table and the claim pool are made once
// (each under its own once-guard) and then shared by every request task,
// as are the nonce cache, the key claims and the trust-read window, each
// behind its own lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adminapi/trustlimit.h"
#include "adminapi/verbs.h"
#include "base/context.h"
#include "base/mutex.h"
#include "protocol/replay.h"

namespace korvel::core {
struct Core;
}
namespace korvel::store {
class Pool;
}

namespace korvel::adminapi {

struct TLSIssuer;
struct BugService;
struct ImportService;
struct GrantService;
struct RegistryAllocator;

// The idempotency keys being claimed in this process: a second call with
// the same key waits here, holding no database connection, while the first
// runs.
struct KeyClaims {
  struct Slot {
    Mutex m;        // held by the key's claim for its whole run; guards nothing
    int users = 0;  // guarded by KeyClaims::mu, which the analysis cannot name here
  };
  Mutex mu;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots GUARDED_BY(mu);
};

// What request approve calls, with the org and request ids, right before an
// approved request's items run (inside the shared transaction when the items
// share one): tests act there. The control role keeps NoRequestRunWatch.
class RequestRunWatch {
 public:
  virtual ~RequestRunWatch() = default;
  virtual void BeforeRun(const Context& ctx, const OrgID& org, std::string_view id) = 0;
};

class NoRequestRunWatch final : public RequestRunWatch {
 public:
  void BeforeRun(const Context&, const OrgID&, std::string_view) override {}
};

// The named defaults of the services below (an instance without each).
std::shared_ptr<TLSIssuer> NoTLS();
std::shared_ptr<BugService> NoBugs();
std::shared_ptr<ImportService> NoImport();
std::shared_ptr<GrantService> NoGrantsHere();
std::shared_ptr<const RegistryAllocator> NoRegistryAllocator();

// What a server is built from: the core service object, which must outlive
// the server, and the services, never null: each defaults to an instance
// without it.
struct ServerDeps {
  core::Core& Core;
  std::vector<Verb> Extra;  // further verbs joined after all others
  std::string Build;        // the build's version text
  // The TLS issuer (adminapi/tls_issuer.h); NoTLSIssuer: zone tls renew
  // refuses.
  std::shared_ptr<TLSIssuer> TLS = NoTLS();
  // The bug report subsystem (adminapi/bugs.h); NoBugService: the bug verbs
  // answer that their operation isn't built.
  std::shared_ptr<BugService> Bugs = NoBugs();
  // The predecessor import (adminapi/importv0.h); NoImportService: the
  // import, legacy trust and hand-off verbs answer that it isn't built.
  std::shared_ptr<ImportService> Import = NoImport();
  // The grants engine (adminapi/grant_service.h); NoGrants: every grant verb
  // refuses (no registry configured) and people list names no partner.
  std::shared_ptr<GrantService> Grants = NoGrantsHere();
  // The registry allocator (adminapi/allocator.h), only where this instance
  // runs it; NoAllocator: instance registry-reserve refuses.
  std::shared_ptr<const RegistryAllocator> Registry = NoRegistryAllocator();
  // Called before an approved request's items run; NoRequestRunWatch: nothing.
  std::shared_ptr<RequestRunWatch> RequestRun = std::make_shared<NoRequestRunWatch>();
};

class Server {
 public:
  explicit Server(ServerDeps deps);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  core::Core& core() const { return core_; }
  const std::string& build() const { return build_; }
  // The verb table: the built-in and domain verbs, then the deps' Extra.
  const VerbTable& verbs() const { return verbs_; }

  TLSIssuer& tls() const { return *tls_; }
  BugService& bugs() const { return *bugs_; }
  ImportService& import() const { return *import_; }
  GrantService& grants() const { return *grants_; }
  const RegistryAllocator& registry() const { return *registry_; }
  RequestRunWatch& requestRun() const { return *request_run_; }

  // The request nonce cache (240 s), shared by both listeners.
  protocol::NonceCache* nonces() const { return nonces_.get(); }
  // The idempotency keys being claimed in this process.
  KeyClaims& claims() { return claims_; }
  // The pool that holds the database's claims of idempotency keys, made at
  // the first claim.
  const std::shared_ptr<store::Pool>& claimPool();
  // The trust-read window of both listeners: 20 reads per address per minute.
  ipWindow& trustReads() { return trust_; }

 private:
  core::Core& core_;
  const std::string build_;
  const VerbTable verbs_;
  const std::shared_ptr<TLSIssuer> tls_;
  const std::shared_ptr<BugService> bugs_;
  const std::shared_ptr<ImportService> import_;
  const std::shared_ptr<GrantService> grants_;
  const std::shared_ptr<const RegistryAllocator> registry_;
  const std::shared_ptr<RequestRunWatch> request_run_;

  const std::shared_ptr<protocol::NonceCache> nonces_;
  KeyClaims claims_;
  // The connections that hold the database's claims of idempotency keys: a
  // pool of their own (same database and size as the store's), so the verb
  // of a claim holder never waits for a connection that claims hold.
  std::once_flag claim_pool_once_;
  std::shared_ptr<store::Pool> claim_pool_;
  ipWindow trust_;
};

}  // namespace korvel::adminapi
