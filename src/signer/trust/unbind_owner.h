// UnbindOwner: an Owner removed by another Owner's approval, never the last
// one: the approver can't be the person removed and must still hold a
// credential under the "owner-bind:" lock, so two Owners removing each
// other at once can't both succeed. Writes the Owner credential table and
// the signer audit; signs nothing. Thread-safe.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/approval.h"
#include "base/encoding.h"
#include "signer/service.h"

namespace korvel::signer {

// The body an Owner approves to remove another Owner.
struct OwnerUnbind {
  int64_t pv = 0;
  std::string op;  // "owner-unbind"
  std::string org;
  std::string user;
};
BOOST_DESCRIBE_STRUCT(OwnerUnbind, (), (pv, op, org, user))

struct UnbindOwnerReq {
  std::string org;
  Bytes body;
  std::optional<auth::OwnerApproval> owner;
};
BOOST_DESCRIBE_STRUCT(UnbindOwnerReq, (), (org, body, owner))

struct UnbindOwnerResp {
  std::string user;
  std::string removed_by;  // "owner:<user id>", or "already" for a replay
  int64_t removed = 0;     // the rows deleted; 0 for a replay
};
BOOST_DESCRIBE_STRUCT(UnbindOwnerResp, (), (user, removed_by, removed))

// The compact JSON removal body {pv 1, op "owner-unbind", org, user}.
Bytes OwnerUnbindBody(std::string_view org, std::string_view user);

Result<UnbindOwnerResp> UnbindOwner(const Service& s, const Context& ctx,
                                    const UnbindOwnerReq& req);

}  // namespace korvel::signer
