// The admin API server: one per control process, made at start and kept for
// the process's life. The configuration fields are set before the first
// request and only read afterwards; the verb table and the nonce cache are
// made once (each under its own once-guard) and then shared by every
// request task.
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
  virtual void BeforeRun(const Context& ctx, std::string_view org, std::string_view id) = 0;
};

class NoRequestRunWatch final : public RequestRunWatch {
 public:
  void BeforeRun(const Context&, std::string_view, std::string_view) override {}
};

struct Server {
  core::Core* Core = nullptr;  // the core service object; must outlive the server
  std::vector<Verb> Extra;     // further verbs joined after all others
  std::string Build;           // the build's version text

  // --- made once, then read by every request ---
  std::once_flag verbsOnce;
  std::map<std::string, Verb, std::less<>> verbs;  // key -> verb
  std::vector<Verb> sortedVerbs;                   // the table as Verbs answers it
  std::once_flag noncesOnce;
  std::shared_ptr<protocol::NonceCache> nonces;  // the request nonce cache (240 s)
  KeyClaims claims;
  // The connections that hold the database's claims of idempotency keys: a
  // pool of their own (same database and size as the store's), so the verb
  // of a claim holder never waits for a connection that claims hold.
  std::once_flag claimPoolOnce;
  std::shared_ptr<store::Pool> claimPool;
  // The trust-read window of both listeners: 20 reads per address per minute.
  ipWindow trust;
  // The services, never null: each defaults to an instance without it.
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
  std::shared_ptr<const RegistryAllocator> Registry = NoRegistry();
  // Called before an approved request's items run; NoRequestRunWatch: nothing.
  std::shared_ptr<RequestRunWatch> RequestRun = std::make_shared<NoRequestRunWatch>();

 private:
  static std::shared_ptr<TLSIssuer> NoTLS();
  static std::shared_ptr<BugService> NoBugs();
  static std::shared_ptr<ImportService> NoImport();
  static std::shared_ptr<GrantService> NoGrantsHere();
  static std::shared_ptr<const RegistryAllocator> NoRegistry();
};

}  // namespace korvel::adminapi
