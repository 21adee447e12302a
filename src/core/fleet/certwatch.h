// The certificate findings of an org: machines that check in with an
// expired certificate or none, machines past their renewal point, quiet
// machines whose certificate lapsed, org CAs near their end, TLS
// certificates that aren't being renewed, and issuances the signer keeps
// refusing. Read only; the certificate watch and the fleet doctor call them.
// Functions keep no state; a Tx is its runner's thread's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/service/finding.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// The findings inside the caller's org transaction at now, in the order
// cert_expired_seen, cert_renewal_overdue, cert_lapsed_quiet, ca_expiring
// (one per active CA), tls_cert_expiring, cert_renewal_refused. Any read
// error ends it with no finding.
Result<std::vector<Finding>> certFindings(const Context& ctx, store::Tx& tx, Time now);

// certFindings in an org transaction of its own at the service clock's now.
Result<std::vector<Finding>> CertFindings(Core& c, const Context& ctx, const OrgID& org);

// Sorts the texts (in place) and joins them with "; "; past ten, the first
// ten and "; and <n> more".
std::string nameList(std::vector<std::string>& texts);

// The first ten items joined with sep, then more_prefix + "<n> more" for
// the ones left out; the order is the caller's.
std::string cutList(const std::vector<std::string>& items, std::string_view sep,
                    std::string_view more_prefix);

}  // namespace korvel::core
