// Whether a person's tech device stands approved in their home org, when
// that home org lives in the same database. Only reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "signer/service.h"

namespace korvel::signer {

// The home org's id when the device key `kid` of `user` is approved there:
// the home org is active, the key is neither blocked for tech connect nor
// released there, and the person's tech device row there is "approved".
// Empty otherwise, and always empty, without reading anything, when the
// person has no home org or it is `org` itself. Errors only for database
// failures other than a missing row (or a missing home org).
Result<std::string> homeTechDevice(const Service& s, const Context& ctx, const OrgID& org,
                                   std::string_view kid, std::string_view user,
                                   const std::optional<std::string>& home);

}  // namespace korvel::signer
