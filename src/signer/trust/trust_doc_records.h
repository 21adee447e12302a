// The wire record of SignTrustDoc, apart from the operation so that control
// can call it without the signer's server headers. Plain values.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/approval.h"
#include "base/encoding.h"
#include "base/ids_json.h"

namespace korvel::signer {

struct SignTrustDocReq {
  std::optional<OrgID> org;
  Bytes body;                                // the TrustDoc as JSON
  std::optional<auth::OwnerApproval> owner;  // not needed for the first document
  std::string request_id;                    // made when empty
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"owner"};
};
BOOST_DESCRIBE_STRUCT(SignTrustDocReq, (), (org, body, owner, request_id))

}  // namespace korvel::signer
