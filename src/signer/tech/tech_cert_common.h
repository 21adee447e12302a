// What the probe and bridge tech certificate operations share: their times
// in whole seconds kept inside the CA's validity, and the refused audit row.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "dadaze/cert/cert.h"
#include "signer/service.h"

namespace korvel::signer {

// t truncated to whole seconds.
Time wholeSeconds(Time t);

// not_after, or the CA's not-after minus 1 s when it would outlive the CA.
Time withinCA(Time not_after, const dadaze::cert::Certificate& ca);

// Writes the "<op>.refused" audit row (no key reference, purpose "cert",
// detail {"error": the error's text}), the instance's for no org. Its own failure is not reported:
// the refusal is what the caller answers.
void auditRefused(const Service& s, const Context& ctx, const std::optional<OrgID>& org,
                  std::string_view op, std::string_view subject, std::string_view request_id,
                  const Error& err);

}  // namespace korvel::signer
