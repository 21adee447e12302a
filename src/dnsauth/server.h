// The DNS publish API: signed writes into org zones, checked against the org
// registry and fixed rules on labels, types and values, kept in the control
// database (the truth for every record set) and pushed whole into the
// authoritative backend; the delegation of org zones to the parent zone
// through the delegation worker; and the in-process challenge writer of the
// splash's certificates. One Server per process, shared by every request;
// its only memory is the replay cache.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "dnsauth/powerdns.h"
#include "net/http.h"
#include "net/server.h"
#include "protocol/keys.h"

namespace korvel::store {
class Store;
}
namespace korvel::registry {
struct State;
}
namespace korvel::protocol {
class NonceCache;
}
namespace korvel::net {
class HttpClient;
}

namespace korvel::dnsauth {

// "dnsauth: refused": every refusal of the publish API wraps it (403).
extern const Error kErrRefused;

// A refusal: "dnsauth: refused: <message>".
Error refuse(std::string_view message);

inline constexpr size_t kMaxEnvelope = 65536;
inline constexpr std::string_view kPurpose = "dns-req";

// The JSON body inside a request envelope.
struct Req {
  int64_t pv = 0;
  std::string op;
  std::string zone;
  std::string org;
  std::string label;
  std::string type;
  std::vector<std::string> values;
  int64_t published_gen = 0;
  std::string tag;
  bool gated = false;
  int64_t ts = 0;
  std::string nonce;
  Bytes trust;  // the trust envelope's bytes, standard base64 with padding
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"tag", "gated", "trust"};
};
BOOST_DESCRIBE_STRUCT(Req, (),
                      (pv, op, zone, org, label, type, values, published_gen, tag, gated, ts, nonce,
                       trust))

struct Resp {
  bool ok = false;
  std::string result;
  std::vector<std::string> values;
  std::string delegation;
  std::string error;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"result", "values", "delegation",
                                                                  "error"};
};
BOOST_DESCRIBE_STRUCT(Resp, (), (ok, result, values, delegation, error))

// The authenticated writer of one request.
struct Caller {
  bool splash = false;
  std::string org;    // empty for the splash
  std::string owner;  // the org id, or "splash"
  std::string handle;
  std::optional<IPPrefix> alloc;  // the org's /48; none for the splash
  std::string zone;
};

// The delegation worker's side: one signed trigger per call.
class Delegator {
 public:
  virtual ~Delegator() = default;
  // op is "upsert" or "remove".
  virtual Status Delegate(const Context& ctx, std::string_view handle, std::string_view op) = 0;
};

// The signer of the delegation worker's triggers (the signer's dnsauth
// key). May be called from any task.
class TriggerSigner {
 public:
  virtual ~TriggerSigner() = default;
  // The signature over body.
  virtual Result<Bytes> Sign(const Context& ctx, std::span<const uint8_t> body) const = 0;
};

// The default: no dnsauth key here, so every trigger is refused "signer:
// dnsauth isn't enabled on this instance", as the signer refuses it.
class NoTriggerSigner final : public TriggerSigner {
 public:
  Result<Bytes> Sign(const Context& ctx, std::span<const uint8_t> body) const override;
};

// Where the publish API reads the org registry. May be called from any
// task.
class RegistrySource {
 public:
  virtual ~RegistrySource() = default;
  // The registry's state as held now, or the error that kept it from being
  // read.
  virtual Result<std::shared_ptr<const registry::State>> Read(const Context& ctx) const = 0;
};

// The default: a registry that holds no org, so no org's caller is known.
class NoRegistry final : public RegistrySource {
 public:
  Result<std::shared_ptr<const registry::State>> Read(const Context& ctx) const override;
};

class WorkerClient final : public Delegator {
 public:
  std::string URL;  // a final "/" is ignored
  std::shared_ptr<const TriggerSigner> Signer = std::make_shared<NoTriggerSigner>();
  std::shared_ptr<const net::HttpClient> HTTP;  // none: 30 s per call
  Clock Now;                                    // default: the system clock

  // POSTs {org, op, ts, nonce} to URL + "/v1/delegations" with the header
  // Korvel-Signature "ed25519=<base64>" over the exact body; 204 is done.
  Status Delegate(const Context& ctx, std::string_view handle, std::string_view op) override;
};

class Server {
 public:
  std::shared_ptr<const store::Store> DB;
  std::shared_ptr<const RegistrySource> Registry = std::make_shared<NoRegistry>();
  std::shared_ptr<Backend> Backend_;
  std::optional<protocol::PublicKey> Splash;
  std::vector<std::string> SplashA, SplashAAAA, NS;
  std::string ZoneDomain;
  Clock Now;
  int64_t MaxRecords = 0;       // 0: 500
  int64_t MaxWritesPerMin = 0;  // 0: 60
  std::shared_ptr<Delegator> Delegator_;
  std::function<void(std::string_view zone)> OnGated;

  // POST /v1/dns/{zone}/rrsets and GET /v1/dns/healthz.
  net::Handler Handler();

  // The request and its caller, or "unauthenticated", a refusal, or the
  // registry's error.
  Result<std::pair<Req, Caller>> authenticate(const Context& ctx, std::string_view zone,
                                              std::string_view body);
  // Normalises the label in req and checks the request; Ok or a refusal.
  Status validate(Req& req, const Caller& c) const;
  // validate, then the write (or DS read).
  Result<Resp> Apply(const Context& ctx, Req req, const Caller& c);

  // The zones that hold a gated name, ascending.
  Result<std::vector<std::string>> GatedZones(const Context& ctx);

  // Delegation: pending rows tried again (at most 50); the number left
  // pending and the error that kept the rows from being read.
  std::pair<int64_t, Status> RetryDelegations(const Context& ctx);
  // Removes a deleted org's zone from the parent zone; true when done.
  Result<bool> Undelegate(const Context& ctx, std::string_view zone, std::string_view handle);
  // Every row's zone and state.
  Result<std::vector<std::pair<std::string, std::string>>> Delegations(const Context& ctx);

  // One upsert attempt and its bookkeeping: "delegated" or "pending".
  std::string delegate(const Context& ctx, std::string_view zone, std::string_view handle);

 private:
  Result<Resp> readDS(const Context& ctx, const Req& req, const Caller& c);
  net::Response serve(const net::Request& r, std::string_view zone);
  net::Response health(const net::Request& r);

  Mutex mu_;
  std::shared_ptr<protocol::NonceCache> nonces_ GUARDED_BY(mu_);
};

// Whether a label may carry ACME challenge values: "_acme-challenge", or
// "_acme-challenge.t<20 hex>.tls".
bool ChallengeAt(std::string_view label);
// The challenge label of a certificate name in a zone, or a refusal.
Result<std::string> ChallengeLabelFor(std::string_view name, std::string_view zone);

// The splash's challenge writer for one zone, in process.
struct ZoneTXT {
  Server* S = nullptr;
  std::string Zone;
  Status Add(const Context& ctx, std::string_view label, std::string_view value,
             std::string_view tag) const;
  Status Remove(const Context& ctx, std::string_view label, std::string_view value,
                std::string_view tag) const;

 private:
  Status write(const Context& ctx, std::string_view op, std::string_view label,
               std::string_view value, std::string_view tag) const;
};

// The text cut to at most n bytes at the last whole UTF-8 character.
std::string CutUTF8(std::string_view s, size_t n);

}  // namespace korvel::dnsauth

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::dnsauth::Req);
KORVEL_JSON_EXTERN(Marshal, korvel::dnsauth::Req);
KORVEL_JSON_EXTERN(Marshal, korvel::dnsauth::Resp);
KORVEL_JSON_EXTERN(Unmarshal, korvel::dnsauth::Resp);
