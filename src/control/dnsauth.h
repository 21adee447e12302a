// The DNS authority's settings, from the configuration's dnsauth section,
// and the loop that retries pending zone delegations.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "control/config.h"
#include "core/core.h"
#include "dnsauth/server.h"
#include "protocol/keys.h"

namespace korvel::store {
class Store;
}

namespace korvel::control {

// "ns1." and "ns2." followed by domain.
std::vector<std::string> defaultNS(std::string_view domain);

// What the DNS publish API server is built from.
struct DNSAuthSettings {
  struct {
    std::string URL, Key, Server;
  } Backend;  // the PowerDNS API
  std::optional<protocol::PublicKey> Splash;
  std::vector<std::string> SplashA, SplashAAAA, NS;
  std::string ZoneDomain;
  int64_t MaxRecords = 0, MaxWritesPerMin = 0;  // passed on as given
  // Pulls the registry (its failure ignored), then the held state.
  std::shared_ptr<const korvel::dnsauth::RegistrySource> Registry =
      std::make_shared<korvel::dnsauth::NoRegistry>();
  // The delegation worker's client; URL empty: no delegator.
  struct {
    std::string URL;
    std::shared_ptr<const korvel::dnsauth::TriggerSigner> Signer =
        std::make_shared<korvel::dnsauth::NoTriggerSigner>();
  } Delegator;
};

// None without dnsauth. Checks in order: "dnsauth needs the registry mirror
// (registry_url, or the registry block)" when Core has no registry client;
// "dnsauth needs pdns_url and the PowerDNS API key in pdns_key_env" (either
// key empty or the variable empty); "dnsauth needs the splash's addresses
// (splash_a, splash_aaaa)"; "dnsauth: splash_org needs the acme block (the
// splash certs are ordered by control)"; "dnsauth: splash_pub must be a
// base64url Ed25519 public key"; with worker_url, the signer's PublicKeys
// call (its error unchanged) must show a dnsauth key, else "dnsauth:
// worker_url is set but the signer has no dnsauth key (signer config
// \"dnsauth\": true, then korvel signer init)".
Result<std::optional<DNSAuthSettings>> buildDNSAuth(const Context& ctx, core::Core& c,
                                                    const Config& cfg);

// The DNS authority's delegation retry.
class DelegationRetrier {
 public:
  virtual ~DelegationRetrier() = default;
  // The number of delegations still pending, and the error that kept the
  // pending list from being read (none: Ok).
  virtual std::pair<int64_t, Status> RetryDelegations(const Context& ctx) = 0;
};

inline constexpr std::chrono::seconds kDelegationRetryPeriod{60};

// The DNS publish API's server over the settings and the database: the
// PowerDNS backend and, with a worker URL, the delegation worker's client.
std::shared_ptr<korvel::dnsauth::Server> newDNSAuthServer(const DNSAuthSettings& s,
                                                          std::shared_ptr<const store::Store> db);

// The server's delegation retry as the loop below takes it.
std::unique_ptr<DelegationRetrier> delegationRetrier(std::shared_ptr<korvel::dnsauth::Server> s);

// Every period (the first one period after the start) until ctx ends:
// RetryDelegations, and when it failed or left any pending, the line
// "korvel control: dnsauth: %d delegations pending (%v)" ("<nil>" for no
// error) on log. Never stops on an error.
void retryDelegations(const Context& ctx, DelegationRetrier& srv, std::FILE* log,
                      std::chrono::nanoseconds period = kDelegationRetryPeriod);

}  // namespace korvel::control
