/*
 * Turns the parsed configuration into the publisher's settings in one pass that stops at the first
 * refusal. The only thing read from outside the configuration is the CA file, whose text then
 * travels with the settings. The DNS half is filled first and returned alone when there is no acme
 * section.
 */
#include "control/dnsclient.h"

#include <fmt/format.h>

#include "base/file.h"
#include "control/dnsauth.h"
#include "crypto/pem.h"
#include "protocol/zone_domain.h"

namespace korvel::control {

Result<std::optional<DNSClientSettings>> buildDNSClient(const Config& cfg) {
  if (!cfg.dns) {
    if (cfg.acme) return Fail("acme needs the dns block (DNS-01 goes through the publish API)");
    return std::nullopt;
  }
  const DNSSection& d = *cfg.dns;
  if (d.publish_url.empty()) return Fail("dns: publish_url is required");

  DNSClientSettings out;
  out.PublishURL = d.publish_url;
  out.DNS.Suffix = d.suffix.empty() ? std::string(protocol::kOrgZoneDomain) : d.suffix;
  out.DNS.NS = d.ns.empty() ? defaultNS(out.DNS.Suffix) : d.ns;
  out.DNS.SplashA = d.splash_a;
  out.DNS.SplashAAAA = d.splash_aaaa;
  // dnsauth's addresses replace both lists or neither: a dns section that sets only splash_a keeps
  // its empty splash_aaaa, even if dnsauth names some.
  if (d.splash_a.empty() && d.splash_aaaa.empty() && cfg.dnsauth) {
    out.DNS.SplashA = cfg.dnsauth->splash_a;
    out.DNS.SplashAAAA = cfg.dnsauth->splash_aaaa;
  }
  if (!cfg.acme) return out;

  const ACMESection& a = *cfg.acme;
  if (a.directory.empty()) return Fail("acme: directory is required");
  ACMESettings acme{.Directory = a.directory,
                    .CAFile = a.ca_file,
                    .MaxNewPerDay = a.max_new_per_day,
                    .MaxNewPerOrgPerDay = a.max_new_per_org_per_day};
  if (!a.ca_file.empty()) {
    Result<std::string> pem = ReadFile(a.ca_file);
    if (!pem) return Fail(fmt::format("acme: ca_file {}: {}", a.ca_file, pem.error().text()));
    if (crypto::CountPEMCertificates(*pem) == 0)
      return Fail(fmt::format("acme: ca_file {}: <nil>", a.ca_file));
    acme.CAPEM = std::move(*pem);
  }
  // Only 0 counts as unset, so a negative limit stays as given. MaxNewPerOrgPerDay has no such
  // fallback.
  if (acme.MaxNewPerDay == 0 && cfg.dnsauth)
    acme.MaxNewPerDay = cfg.dnsauth->splash_max_new_per_day;
  out.ACME = std::move(acme);
  return out;
}

}  // namespace korvel::control
