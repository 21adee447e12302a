// The ACME settings of the control role and each org's account: one
// account per org zone, its key kept on the zone row as a SEC 1 "EC PRIVATE
// KEY" PEM block and its URL beside it. Built once at start-up, then only
// read: any task may call it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "acme/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "crypto/cert.h"
#include "names/ari.h"

namespace korvel::core {
struct Core;
}
namespace korvel::net {
class HttpClient;
}

namespace korvel::names {

struct ACME {
  core::Core& Core;  // the zone row and the audit
  std::string Directory;
  // The ca_file's client (30 s, trusting only that file); none: the ACME
  // client's own and a client of its own for ARI.
  std::shared_ptr<const net::HttpClient> HTTP;
  Clock Now;  // default: the system clock

  // The org's ACME client: the stored account as it is (nothing sent), or a
  // new P-256 account registered, stored on the zone row and audited
  // ("zone.acme.account" by "system:acme", the account URL as subject; the
  // key never). Refusals: "the org has no zone yet (korvel org register)",
  // "acme: stored account key is unreadable", "acme: register: %w".
  Result<std::unique_ptr<acme::Client>> Account(const Context& ctx, std::string_view org) const;

  // The authority's suggested window for the certificate (ARI).
  Result<Window> RenewalWindow(const Context& ctx, const crypto::CertInfo& cert) const;
};

}  // namespace korvel::names
