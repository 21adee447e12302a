// CreateCA: a new CA key for an org and its self-signed CA certificate. The
// signer does not store the CA row: the caller keeps the answer as the org's
// staged CA and makes it active later.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "signer/issue/records.h"
#include "signer/service.h"

namespace korvel::signer {

// A CA lives 1825 days from the moment it is made.
inline constexpr std::chrono::seconds kCALifetime{1825LL * 24 * 3600};

// The custody gate and the deletion freeze first, then the org's checks (a
// /48, no staged CA, the IPv4 range), and only then a new "ca" key, signed
// for through lambda; one "CreateCA" audit row. A key made before a later
// failure stays, named by nothing.
Result<CreateCAResp> CreateCA(const Service& s, const Context& ctx, const CreateCAReq& req);

}  // namespace korvel::signer
