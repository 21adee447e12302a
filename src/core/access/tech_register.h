// A person's computer registers its device key for tech connect in an org:
// the device API's "tech-register" operation. Safe from any thread; one org
// transaction and at most one notice after it.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "core/access/tech_standing.h"

namespace korvel::protocol {
struct Verified;
struct TechRegisterReq;
}  // namespace korvel::protocol

namespace korvel::core {

struct Core;

// Checks the person's passkey proof and files the key: approved at once by
// an auto-approving SSO trust rule, else pending with a 14-day approval, or
// nothing when it stands on the home org's approval. An existing row is
// never changed; a pending one answers "pending" again.
Result<TechResult> TechRegister(Core& c, const Context& ctx, const protocol::Verified& req,
                                const protocol::TechRegisterReq& body);

}  // namespace korvel::core
