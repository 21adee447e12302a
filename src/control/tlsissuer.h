// The TLS issuer of the control role, from the DNS client's ACME settings,
// and the two views other servers take of it: the admin API's zone tls
// renew and the job runner's daily tls-renew. Built once at start-up.
#pragma once

#include <memory>

#include "adminapi/tls_issuer.h"
#include "control/dnsclient.h"
#include "jobs/ports.h"
#include "names/issuer.h"

namespace korvel::core {
struct Core;
}
namespace korvel::dnsauth {
class Server;
}

namespace korvel::control {

// The issuer over Core, with the ca_file's client (30 s, trusting only
// that file) when one is named, and the DNS authority in process when this
// instance runs one (for the splash's certificates).
std::shared_ptr<names::TLSIssuer> buildTLSIssuer(core::Core& c, const ACMESettings& acme,
                                                 std::shared_ptr<dnsauth::Server> dns);

std::shared_ptr<adminapi::TLSIssuer> AdminTLS(std::shared_ptr<names::TLSIssuer> issuer);
std::shared_ptr<const jobs::TLSRenewer> JobTLS(std::shared_ptr<names::TLSIssuer> issuer);

}  // namespace korvel::control
