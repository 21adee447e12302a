// The wire record of SignStatement, apart from the operation so that
// control can call it without the signer's server headers. Plain values.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "auth/approval.h"
#include "base/encoding.h"
#include "base/ids_json.h"

namespace korvel::signer {

struct SignStatementReq {
  std::optional<OrgID> org;
  Bytes envelope;  // the registry statement envelope
  std::optional<auth::OwnerApproval> owner;
  std::string request_id;  // made when empty
};
BOOST_DESCRIBE_STRUCT(SignStatementReq, (), (org, envelope, owner, request_id))

}  // namespace korvel::signer
