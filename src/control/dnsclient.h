// The DNS publisher's settings and, with an acme section, the ACME client's
// and the TLS issuer's, from the configuration's dns, acme and dnsauth
// sections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "control/config.h"
#include "core/service/dns_config.h"

namespace korvel::control {

struct ACMESettings {
  std::string Directory;
  std::string CAFile;  // empty: the system's roots
  std::string CAPEM;   // the file's text: the only certificates trusted
  int64_t MaxNewPerDay = 0;
  int64_t MaxNewPerOrgPerDay = 0;
};

struct DNSClientSettings {
  core::DNSConfig DNS;  // Publisher is the publish API client (not set here)
  std::string PublishURL;
  std::optional<ACMESettings> ACME;  // none without acme: no TLS issuer
};

// None (nothing to set) without dns and acme. Refusals in order: "acme
// needs the dns block (DNS-01 goes through the publish API)", "dns:
// publish_url is required", "acme: directory is required", "acme: ca_file
// %s: %v" (the read error, or "<nil>" for a file without a certificate).
// Defaults: Suffix the default org-zone domain; NS "ns1." and "ns2." under
// the suffix; the splash addresses from dnsauth when dns names neither;
// MaxNewPerDay dnsauth.splash_max_new_per_day when acme's is 0.
Result<std::optional<DNSClientSettings>> buildDNSClient(const Config& cfg);

}  // namespace korvel::control
