// Check-in and document delivery. Where the machine stands, what a
// check-in records and what it is answered with are the core's
// (AnswerCheckin and Deliver, core/fleet/checkin_answer.h); the handler
// itself, declared in ops.h, decodes and verifies the request and maps the
// core's answer onto the wire record. Functions keep no state.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/fleet/checkin_answer.h"
#include "deviceapi/ops.h"

namespace korvel::deviceapi {

// The most events one check-in carries (the TLS requests' bound is
// core::kMaxTLSCSRs, an event detail's core::kTLSEventDetailMax).
inline constexpr size_t kMaxCheckinEvents = 32;

// The wire answer of a delivery to the device dev: its status, dev, the
// documents and next; beside an error, only the status the delivery kept.
OpAnswer deliveryAnswer(core::Answered<core::Delivery> d, std::string_view dev);

}  // namespace korvel::deviceapi
