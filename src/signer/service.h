// The signer's one Service: every signer operation is a function over it.
// It holds the store, the key backend and the fixed settings, and the
// custody gate that refuses all work until the backend was attested at
// start. Thread-safe: operations run concurrently on one Service; `mu_`
// guards only the recorded attestation and is never held across a backend
// or database call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwks.h"
#include "auth/oidc.h"
#include "auth/passkey.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "protocol/keys.h"
#include "signer/custody/contracts.h"
#include "signer/custody/last_known.h"
#include "store/store.h"

namespace korvel::signer {

// Fixed settings of one signer.
struct Config {
  std::string ControllerID;
  bool Allocator = false;  // this signer holds the registry allocator
  bool DNSAuth = false;    // this signer holds the DNS-delegation key
  Clock Now;               // default: the system clock
  auth::RP RP;             // as configured; PasskeyRP derives the one in use
};

// The registry allocator's settings, on the allocator's signer only, and its
// lock; its head file "allocator.head" in Dir is read and written by the
// allocator's operations (signer/allocator/head.h). `mu` is held by an append for
// its whole run, signature included, so it is always taken before the
// key-encryption key's mutex; it is shared by copies of the record. It
// serialises the appends (the head file), so guards no member.
struct AllocatorState {
  protocol::PublicKey Root;
  std::vector<Bytes> Rollovers;
  std::vector<Bytes> Delegations;
  std::string Dir;
  std::shared_ptr<Mutex> mu = std::make_shared<Mutex>();
};

// The registry root and its chain, on a signer that checks registry
// statements but is not the allocator.
struct RegistryRoots {
  protocol::PublicKey Root;
  std::vector<Bytes> Rollovers;
  std::vector<Bytes> Delegations;
};

// The request record of operations that take none: any JSON object.
struct EmptyReq {};
BOOST_DESCRIBE_STRUCT(EmptyReq, (), ())

class Service {
 public:
  std::shared_ptr<store::Store> DB;
  std::shared_ptr<KeyBackend> Backend;
  std::shared_ptr<DataSealer> Sealer;   // set only with the envelope backend
  std::shared_ptr<KeyRecords> Records;  // the key records the backend reads and writes
  // The instance's keys as last read, for sealing while the database is
  // unavailable; shared with the key records.
  std::shared_ptr<LastKnownKeys> Known = std::make_shared<LastKnownKeys>();
  std::optional<AllocatorState> Alloc;
  std::optional<RegistryRoots> Registry;
  std::shared_ptr<OperatorRequestReader> OperatorRequests;
  Config Cfg;

  // The signer's own identity verifiers and the bridge's key-set cache:
  // empty when assembled, each made once on first use (techVerifiers,
  // bridgeJWKS) under `verifiersMu` and never replaced, so a caller that
  // went through those functions reads them without the lock. The lock is
  // separate from the attestation's and guards only that set-up; nothing
  // is called while it is held.
  std::shared_ptr<auth::OIDCVerifier> OIDC;
  std::shared_ptr<auth::PasskeyVerifier> Passkeys;
  std::shared_ptr<auth::JWKSCache> jwks GUARDED_BY(verifiersMu);
  Mutex verifiersMu;

  // Held across a whole first-visit answer or visit voucher, from its
  // home-proof nonce test to its audit row, so one home proof is answered
  // once. Taken before the key backend's own lock, never after it. It
  // serialises; it guards no member.
  Mutex homeVisitMu;

  // Attests the backend and records the attestation.
  Status Start(const Context& ctx);
  // The custody gate: ok once Start succeeded, else "<floor>: not attested".
  Status ready() const;
  // The attestation recorded at start, or none.
  std::optional<BackendAttestation> Attestation() const;
  // The signer's clock: Cfg.Now when set, else the wall clock.
  Time now() const;
  // Writes one signer audit row in a transaction of its own: in the org's
  // scope, or the instance's for none. `detail` is a JSON text (empty:
  // null).
  Status audit(const Context& ctx, const std::optional<OrgID>& org, std::string_view op,
               std::string_view key_ref, std::string_view purpose, std::string_view subject,
               std::string_view request_id, const json::RawJson& detail) const;

  // The Attest operation of both tables.
  Result<BackendAttestation> attestOp(const Context& ctx, const EmptyReq& req) const;

 private:
  mutable Mutex mu_;
  std::optional<BackendAttestation> attested_ GUARDED_BY(mu_);
};

// The org a request names. None (the member absent or "") is the store's
// refusal of it, store::kErrNoOrg: the answer such a request had from its
// first transaction (a text not of the org form never gets here: the
// request's reader refuses it, with the same answer).
Result<OrgID> requestOrg(const std::optional<OrgID>& org);
// The org a request names as text (a home or asking org): a text not of the
// org form is the store's refusal of it, store::kErrNoOrg, as when the text
// went to the store.
Result<OrgID> textOrg(std::string_view text);

// `given` when not empty; else "sreq_" and 16 hex digits of fresh random bytes.
std::string requestID(std::string_view given);

// The relying party every passkey check of the signer uses: the configured
// id, with origins made from it alone.
auth::RP PasskeyRP(const auth::RP& configured);

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
extern template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signer::EmptyReq*);
