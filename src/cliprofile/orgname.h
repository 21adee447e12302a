// An org's display name as control makes it known: from the signed
// discovery answer or from the org's trust route, taken only from a trust
// document signed by the anchor it names, for the expected org and
// controller. Best effort: every failure gives the empty string and the
// caller falls back to another label. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/timefmt.h"

namespace korvel::net {
class HttpClient;
}

namespace korvel::cliprofile {

// The largest answer body read (4 MiB).
inline constexpr size_t kOrgNameBodyLimit = 4 << 20;

// From GET <api>/.well-known/korvel. A null http is a client with a 10 s
// time-out; a given one must have an empty base_url.
std::string OrgName(const Context& ctx, const net::HttpClient* http, std::string_view api,
                    std::string_view controller, std::string_view org, Time now);
// From GET <api>/v1/admin/trust/<org>.
std::string FetchOrgName(const Context& ctx, const net::HttpClient* http, std::string_view api,
                         std::string_view controller, std::string_view org, Time now);
// From one trust document.
std::string OrgNameFromTrust(std::string_view doc, std::string_view controller,
                             std::string_view org, Time now);

}  // namespace korvel::cliprofile
