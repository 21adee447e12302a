#include "control/dnsauth.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/config/registry_config.h"
#include "core/registry/registry.h"
#include "dnsauth/powerdns.h"
#include "dnsauth/server.h"
#include "protocol/zone_domain.h"
#include "signer/dns/delegation_signer.h"
#include "signer/trust/public_keys_records.h"

namespace korvel::control {
namespace role_dnsauth {

std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace role_dnsauth

namespace {

// The registry as Core holds it, pulled first (a failed pull answers from
// what is held).
class HeldRegistry final : public korvel::dnsauth::RegistrySource {
 public:
  explicit HeldRegistry(core::Core& c) : c_(c) {}
  Result<std::shared_ptr<const registry::State>> Read(const Context& ctx) const override {
    (void)core::SyncRegistry(c_, ctx);
    return core::RegistryState(c_, ctx);
  }

 private:
  core::Core& c_;
};

// Triggers signed by the signer's dnsauth key.
class SignerTriggers final : public korvel::dnsauth::TriggerSigner {
 public:
  explicit SignerTriggers(signer::Client c) : ds_{.C = std::move(c)} {}
  Result<Bytes> Sign(const Context& ctx, std::span<const uint8_t> body) const override {
    return ds_.SignDelegation(ctx, body);
  }

 private:
  signer::DelegationSigner ds_;
};

}  // namespace

std::vector<std::string> defaultNS(std::string_view domain) {
  return {fmt::format("ns1.{}", domain), fmt::format("ns2.{}", domain)};
}

Result<std::optional<DNSAuthSettings>> buildDNSAuth(const Context& ctx, core::Core& c,
                                                    const Config& cfg) {
  if (!cfg.dnsauth) return std::nullopt;
  const DNSAuthSection& d = *cfg.dnsauth;
  if (!c.Registry->Configured())
    return Fail("dnsauth needs the registry mirror (registry_url, or the registry block)");
  std::string key = d.pdns_key_env.empty() ? "" : role_dnsauth::Env(d.pdns_key_env);
  if (d.pdns_url.empty() || key.empty())
    return Fail("dnsauth needs pdns_url and the PowerDNS API key in pdns_key_env");
  if (d.splash_a.empty() && d.splash_aaaa.empty())
    return Fail("dnsauth needs the splash's addresses (splash_a, splash_aaaa)");

  DNSAuthSettings s;
  s.Backend = {.URL = d.pdns_url, .Key = std::move(key), .Server = d.pdns_server};
  s.SplashA = d.splash_a;
  s.SplashAAAA = d.splash_aaaa;
  s.ZoneDomain = d.zone_domain.empty() ? std::string(protocol::kOrgZoneDomain) : d.zone_domain;
  s.NS = d.ns.empty() ? defaultNS(s.ZoneDomain) : d.ns;
  s.MaxRecords = d.max_records;
  s.MaxWritesPerMin = d.max_writes_per_min;
  s.Registry = std::make_shared<HeldRegistry>(c);

  if (!d.splash_org.empty() && !cfg.acme)
    return Fail(
        "dnsauth: splash_org needs the acme block (the splash certs are ordered by control)");
  if (!d.splash_pub.empty()) {
    std::optional<Bytes> pub = B64UrlDecode(d.splash_pub);
    if (!pub || pub->size() != 32)
      return Fail("dnsauth: splash_pub must be a base64url Ed25519 public key");
    s.Splash = protocol::PublicKey{.Alg = "ed25519", .Raw = std::move(*pub)};
  }
  if (d.worker_url.empty()) return s;

  signer::PublicKeysResp keys;
  KORVEL_TRY(c.Signer->Call(ctx, "PublicKeys", signer::PublicKeysReq{}, &keys));
  if (!keys.dnsauth)
    return Fail(
        "dnsauth: worker_url is set but the signer has no dnsauth key (signer config "
        "\"dnsauth\": true, then korvel signer init)");
  s.Delegator.URL = d.worker_url;
  s.Delegator.Signer = std::make_shared<SignerTriggers>(*c.Signer);
  return s;
}

std::shared_ptr<korvel::dnsauth::Server> newDNSAuthServer(const DNSAuthSettings& s,
                                                          std::shared_ptr<const store::Store> db) {
  auto srv = std::make_shared<korvel::dnsauth::Server>();
  srv->DB = std::move(db);
  srv->Registry = s.Registry;
  srv->Backend_ = std::make_shared<korvel::dnsauth::PowerDNS>(korvel::dnsauth::PowerDNS::Options{
      .URL = s.Backend.URL, .Key = s.Backend.Key, .Server = s.Backend.Server});
  srv->Splash = s.Splash;
  srv->SplashA = s.SplashA;
  srv->SplashAAAA = s.SplashAAAA;
  srv->NS = s.NS;
  srv->ZoneDomain = s.ZoneDomain;
  srv->MaxRecords = s.MaxRecords;
  srv->MaxWritesPerMin = s.MaxWritesPerMin;
  if (!s.Delegator.URL.empty()) {
    auto w = std::make_shared<korvel::dnsauth::WorkerClient>();
    w->URL = s.Delegator.URL;
    w->Signer = s.Delegator.Signer;
    srv->Delegator_ = std::move(w);
  }
  return srv;
}

namespace delegation {

class Retrier final : public DelegationRetrier {
 public:
  explicit Retrier(std::shared_ptr<korvel::dnsauth::Server> s) : s_(std::move(s)) {}
  std::pair<int64_t, Status> RetryDelegations(const Context& ctx) override {
    return s_->RetryDelegations(ctx);
  }

 private:
  std::shared_ptr<korvel::dnsauth::Server> s_;
};

}  // namespace delegation

std::unique_ptr<DelegationRetrier> delegationRetrier(std::shared_ptr<korvel::dnsauth::Server> s) {
  return std::make_unique<delegation::Retrier>(std::move(s));
}

void retryDelegations(const Context& ctx, DelegationRetrier& srv, std::FILE* log,
                      std::chrono::nanoseconds period) {
  auto next = std::chrono::steady_clock::now() + period;
  while (SleepFor(ctx, next - std::chrono::steady_clock::now())) {
    next += period;
    if (auto now = std::chrono::steady_clock::now(); next < now)
      next = now + period;  // a slow pass skips ticks
    auto [pending, st] = srv.RetryDelegations(ctx);
    if (st && pending == 0) continue;
    std::string line = fmt::format("korvel control: dnsauth: {} delegations pending ({})\n",
                                   pending, st ? "<nil>" : st.error().text());
    std::fwrite(line.data(), 1, line.size(), log);
    std::fflush(log);
  }
}

}  // namespace korvel::control
