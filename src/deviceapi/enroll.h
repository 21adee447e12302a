// Enrolment by join code: the kinds a machine may enrol as and the checks
// of a request's legal acceptances (shared with check-in). The handler
// itself is declared in ops.h: it checks what needs no database and calls
// the core's enrolment (core/fleet/enroll_device.h). Functions keep no
// state.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/records.h"

namespace korvel::deviceapi {

// The kinds a machine may enrol as (the edge kinds are core::IsEdgeKind's).
inline constexpr std::string_view kEnrolKinds[] = {
    "endpoint", "mobile", "lighthouse", "fedlighthouse", "relay", "gateway", "splash", "edgehost"};

// Ok, or the "policy_denied" refusal of a request's legal acceptances
// (ts_ms: the request's time in Unix ms): only a kind with a person (mobile,
// endpoint) sends any. An empty list always passes.
Status checkAccepted(const std::vector<protocol::Acceptance>& accepted, int64_t ts_ms,
                     std::string_view kind);

}  // namespace korvel::deviceapi
