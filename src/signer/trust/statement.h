// SignStatement: adds the org anchor's "owner" signature to a registry
// statement of that org, under an Owner's approval of the statement's body.
// Thread-safe.
#pragma once

#include "signer/rpc/controller_signer.h"
#include "signer/service.h"
#include "signer/trust/statement_records.h"

namespace korvel::signer {

Result<EnvelopeResp> SignStatement(const Service& s, const Context& ctx,
                                   const SignStatementReq& req);

}  // namespace korvel::signer
