// The over-limit approval of a tech mint: the approval row, the deciding
// Admin's signed decision, the decider's admin device here or, for a
// visiting Admin, their home org's word about it. Only reads; thread-safe.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/timefmt.h"
#include "signer/mint/records.h"
#include "signer/service.h"
#include "store/db/models_access.h"

namespace korvel::signer {

// Ok when `approval` lets tech `tech` mint with device key `kid` for
// `lifetime`; a tech-mint refusal otherwise. Store failures and those of
// the home checks are returned as they are. `now` is the mint's time for
// the home checks; the expiry is judged on the signer clock read afresh.
Status verifyTechApproval(Service& s, const Context& ctx, const store::db::Approval& approval,
                          std::string_view kid, std::string_view tech, Duration lifetime,
                          const IssueTechCertReq& req, Time now);

}  // namespace korvel::signer
