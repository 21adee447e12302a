// The TLS issuer: turns each TLS-serving device's stored certificate
// request into a certificate from the ACME authority (dns-01 through the
// org's zone, or the in-process DNS authority for the splash's gated
// zones), renews what is due, and has the certificates of devices that left
// the active state revoked. Devices see a stored certificate through their
// TLS document after the generation it raises.
//
// One issuer per control process. Org passes never overlap (run is held for
// a whole pass, network included; each order has its own deadline, so a
// silent authority holds it no longer than that). Holds, failure counts and
// the per-process cap live in memory only, behind mu. Every public member
// is safe from any task.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
#include "names/acme.h"
#include "store/db/models_devices.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"

namespace korvel::dnsauth {
class Server;
}

namespace korvel::names {

// The outcome of a pass. Keys are "<device id> <zone>"; a failed
// retirement is "<device id> revoke".
struct TLSResult {
  std::vector<std::string> issued;
  std::vector<std::string> renewed;
  std::map<std::string, std::string> failed;
  std::vector<std::string> held;  // due, but held back by a hold or a cap
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"issued", "renewed", "failed",
                                                                  "held"};
  bool empty() const { return issued.empty() && renewed.empty() && failed.empty() && held.empty(); }
};
BOOST_DESCRIBE_STRUCT(TLSResult, (), (issued, renewed, failed, held))

// A pass's result beside its error: the result stands when err is set too
// (reconcileAll gathers the orgs that failed).
struct TLSPass {
  TLSResult result;
  Status err;
};

// The wake queue the loop sleeps on: true when a kick was waiting or came
// before until, false at until or once the context ends.
using WakeWait = std::function<bool(const Context&, std::chrono::steady_clock::time_point until)>;

class TLSIssuer {
 public:
  explicit TLSIssuer(names::ACME acme) : ACME(std::move(acme)) {}

  names::ACME ACME;
  std::shared_ptr<dnsauth::Server> DNS;  // the in-process DNS authority; none: no splash certs
  int64_t MaxNewPerDay = 0;              // new certificates by this process in 24 h; 0: 10
  int64_t MaxNewPerOrgPerDay = 0;        // new certificates per org in 24 h (database); 0: 5
  // How long one order may take, its authorizations and polls included.
  std::chrono::seconds OrderDeadline{std::chrono::minutes(5)};

  // The loop: a pass at once, then at every tick or kick, until ctx ends. A
  // pass is full (renewal checks on) when 6 hours have gone since the last
  // full one, so the first is. Lines: "tls: reconcile: %v", "tls: issued %v
  // renewed %v held %v failed %v".
  void Run(const Context& ctx, Duration interval, const WakeWait& wake,
           const std::function<void(std::string_view)>& log);

  // Every org with renewal checks, as "system:tls-renew".
  TLSPass Reconcile(const Context& ctx);
  // One org (one device when device is set) with renewal checks; force
  // orders renewals whatever their window, and skips the device's hold (and
  // the zone's too when device is set).
  TLSPass ReconcileOrg(const Context& ctx, std::string_view org, std::string_view device,
                       bool force, std::string_view actor);
  // Revokes one certificate at the authority with reason 1 (key compromise)
  // or 5 (cessation of operation); an already revoked one counts as done.
  Status Revoke(const Context& ctx, std::string_view org, std::string_view cert_pem,
                bool key_compromise);

  TLSPass reconcileAll(const Context& ctx, bool renewal_checks);
  TLSPass reconcileOrg(const Context& ctx, std::string_view org, std::string_view device,
                       bool force, bool renewal_checks, std::string_view actor);
  Status order(const Context& ctx, bool renewal, std::string_view actor, const store::db::Org& org,
               const store::db::Device& device, const store::db::TlsCsr& csr);
  bool due(const Context& ctx, const store::db::TlsBundle& bundle);
  bool allowNew(const Context& ctx, std::string_view org);
  void recordNew();
  bool backingOff(const std::string& key);
  Time fail(const std::string& key);
  void succeed(const std::string& key);

 private:
  Mutex run_;  // one org pass at a time
  // Per org, the last pass's verdicts on requests (by the SHA-256 of the
  // DER and the names) and on latest certificates (by fingerprint and
  // names). Both checks are pure functions of those, and parsing and
  // verifying every unchanged row again at each pass would cost more than
  // reading it.
  std::map<std::string, std::map<std::string, bool>, std::less<>> verdicts_ GUARDED_BY(run_);
  Mutex mu_;
  std::vector<Time> issued_ GUARDED_BY(mu_);
  std::map<std::string, Time> backoff_ GUARDED_BY(mu_);
  std::map<std::string, int> fails_ GUARDED_BY(mu_);
};

}  // namespace korvel::names

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::names::TLSResult);
