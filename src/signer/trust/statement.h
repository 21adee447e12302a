// SignStatement: adds the org anchor's "owner" signature to a registry
// statement of that org, under an Owner's approval of the statement's body.
// Thread-safe.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "auth/approval.h"
#include "base/encoding.h"
#include "signer/rpc/controller_signer.h"
#include "signer/service.h"

namespace korvel::signer {

struct SignStatementReq {
  std::string org;
  Bytes envelope;  // the registry statement envelope
  std::optional<auth::OwnerApproval> owner;
  std::string request_id;  // made when empty
};
BOOST_DESCRIBE_STRUCT(SignStatementReq, (), (org, envelope, owner, request_id))

Result<EnvelopeResp> SignStatement(const Service& s, const Context& ctx,
                                   const SignStatementReq& req);

}  // namespace korvel::signer
