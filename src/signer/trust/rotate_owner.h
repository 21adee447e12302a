// RotateOwner: an Owner replaces their own passkey credential. The old
// credential approves the change with an ordinary Owner approval and the
// new one asserts over the same challenge, so both authenticators are seen
// in the person's hands before the rows are swapped. The swap and its audit
// row commit together under the "owner-bind:" lock. Thread-safe.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/approval.h"
#include "base/encoding.h"
#include "signer/service.h"

namespace korvel::signer {

// The body an Owner approves to replace their credential.
struct OwnerRotate {
  int64_t pv = 0;
  std::string op;  // "owner-rotate"
  std::string org;
  std::string user;
  Bytes old_credential_id;
  Bytes new_credential_id;
  Bytes new_public_key;  // COSE
};
BOOST_DESCRIBE_STRUCT(OwnerRotate, (),
                      (pv, op, org, user, old_credential_id, new_credential_id, new_public_key))

struct RotateOwnerReq {
  std::string org;
  Bytes body;
  std::optional<auth::OwnerApproval> owner;
  Bytes new_assertion;  // the new credential's assertion over the approval's challenge
};
BOOST_DESCRIBE_STRUCT(RotateOwnerReq, (), (org, body, owner, new_assertion))

struct RotateOwnerResp {
  std::string user;
  Bytes old_credential_id;
  Bytes new_credential_id;
  bool already = false;  // a replay of a rotation already made
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"already"};
};
BOOST_DESCRIBE_STRUCT(RotateOwnerResp, (), (user, old_credential_id, new_credential_id, already))

// The compact JSON of r with pv 1 and op "owner-rotate" forced.
Bytes OwnerRotateBody(OwnerRotate r);

Result<RotateOwnerResp> RotateOwner(const Service& s, const Context& ctx,
                                    const RotateOwnerReq& req);

}  // namespace korvel::signer
