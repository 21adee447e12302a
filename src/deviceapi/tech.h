// The device API side of tech connect: a person's computer registers its
// key as a tech device of an org, mints short-lived tech certificates, and
// checks in under a live mint through the ordinary check-in. The decisions
// are the core's; here are the request bounds, the answers and the mapping
// of the core's refusals to wire codes. No state of its own.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "deviceapi/ops.h"
#include "protocol/records.h"
#include "protocol/verify.h"

namespace korvel::deviceapi {

// The next check-in of a tech computer.
inline constexpr int64_t kTechCheckinS = 900;
inline constexpr int64_t kTechJitterS = 90;

// A check-in under a tech mint (req.tech_mint set), after the check-in's
// own checks: the core's tech check-in (core/access/tech_checkin.h) with
// the frame's counter check in its org transaction, its answer, and its
// refusals as wire codes.
OpAnswer techCheckin(Server& s, const Context& ctx, const protocol::Verified& v, const KeyID& kid,
                     const protocol::CheckinReq& req);

// An error of the core's tech functions as the device should see it: a
// protocol refusal where a code fits, else unchanged (the frame maps it).
Error techErr(const Error& err);

}  // namespace korvel::deviceapi
