// SignTrustDoc: seals an org's trust document under its anchor key. The
// chain starts at epoch 0 with no prev and no approval; after that epochs
// rise, prev is the hash of the current envelope, and an Owner approves
// each document. The body is sealed byte for byte as it came. Thread-safe.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/approval.h"
#include "base/encoding.h"
#include "signer/rpc/controller_signer.h"
#include "signer/service.h"

namespace korvel::signer {

struct SignTrustDocReq {
  std::string org;
  Bytes body;                                // the TrustDoc as JSON
  std::optional<auth::OwnerApproval> owner;  // not needed for the first document
  std::string request_id;                    // made when empty
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"owner"};
};
BOOST_DESCRIBE_STRUCT(SignTrustDocReq, (), (org, body, owner, request_id))

Result<EnvelopeResp> SignTrustDoc(const Service& s, const Context& ctx, const SignTrustDocReq& req);

}  // namespace korvel::signer
